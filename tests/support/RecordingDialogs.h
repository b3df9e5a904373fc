// The window's dialogs, recorded instead of shown. Log holds "beep", "info:<text>", "open",
// "error:<caption>|<text>" and those of the questions below, in the order they happened. Qt
// part: needs flashmon_console.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Dialogs.h"
#include "Until.h"

namespace flashmon::test {

class RecordingDialogs : public TConsoleDialogs {
public:
    std::vector<std::string> Log;
    // What the next File Open returns (nothing: cancelled), and what it was asked with.
    std::optional<std::string> NextOpenResult;
    std::string OpenFilter;
    std::string OpenInitialDir;
    // Called with each information text, after it is logged.
    std::function<void(const std::string&)> OnInformation;

    void MessageBeep() override { Log.push_back("beep"); }
    void Information(const std::string& Text) override {
        Log.push_back("info:" + Text);
        if (OnInformation) OnInformation(Text);
    }
    std::optional<std::string> OpenFile(const std::string& Filter, const std::string& InitialDir) override {
        Log.push_back("open");
        OpenFilter = Filter;
        OpenInitialDir = InitialDir;
        return NextOpenResult;
    }
    void ErrorBox(const std::string& Caption, const std::string& Text) override {
        Log.push_back("error:" + Caption + "|" + Text);
    }
    // What the next save dialog, text question and number question return (nothing:
    // cancelled), and what the last was asked with. Logged as "save:<title>", "ask:<title>",
    // "number:<title>".
    std::optional<std::string> NextSaveResult;
    std::string SaveFilter;
    std::string SavePath;
    std::optional<std::string> NextTextAnswer;
    std::string AskedText;  // the text it started with
    std::optional<int> NextNumberAnswer;
    int AskedNumber = 0, AskedMin = 0, AskedMax = 0;
    std::optional<std::string> SaveFile(const std::string& Title, const std::string& Filter,
                                        const std::string& Path) override {
        Log.push_back("save:" + Title);
        SaveFilter = Filter;
        SavePath = Path;
        return NextSaveResult;
    }
    std::optional<std::string> AskText(const std::string& Title, const std::string&, const std::string& Value) override {
        Log.push_back("ask:" + Title);
        AskedText = Value;
        return NextTextAnswer;
    }
    std::optional<int> AskNumber(const std::string& Title, const std::string&, int Value, int Min, int Max) override {
        Log.push_back("number:" + Title);
        AskedNumber = Value;
        AskedMin = Min;
        AskedMax = Max;
        return NextNumberAnswer;
    }
    bool Has(const std::string& Entry) const;
};

// Runs the Qt event loop (the port's hand-overs among it) until Done holds or Timeout passes.
bool SpinUntil(const std::function<bool()>& Done, std::chrono::milliseconds Timeout = 5s);

}  // namespace flashmon::test
