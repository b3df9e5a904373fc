// The window's dialogs, recorded instead of shown. Log holds "beep", "info:<text>", "open",
// "error:<caption>|<text>", "ask:<text>|<yes>|<no>", "withdrawn" and those of the questions below,
// in the order they happened. Qt part: needs flashmon_console.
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
    // Called with each information text, after it is logged, inside a modal scope as a real box.
    std::function<void(const std::string&)> OnInformation;

    void MessageBeep() override { Log.push_back("beep"); }
    void Information(const std::string& Text) override {
        Log.push_back("info:" + Text);
        // Open as a modal box is, for as long as the hook keeps it.
        const TModalScope modal;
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
    // What the next text questions return, in turn (none left: cancelled), and what the last
    // one offered to pick from and started with. Logged as "ask:<title>".
    std::vector<std::optional<std::string>> NextAnswers;
    std::vector<std::string> AskItems;
    std::string AskedText;
    std::optional<std::string> AskText(const std::string& Title, const std::string&,
                                       const std::vector<std::string>& Items, const std::string& Current) override {
        Log.push_back("ask:" + Title);
        AskItems = Items;
        AskedText = Current;
        if (NextAnswers.empty()) return std::nullopt;
        std::optional<std::string> answer = NextAnswers.front();
        NextAnswers.erase(NextAnswers.begin());
        return answer;
    }
    // The open question's answer, until Answer or a withdrawal; and a hook called with each
    // question's text, after it is logged (it may answer at once).
    std::function<void(bool Yes)> PendingAnswer;
    std::function<void(const std::string&)> OnAsk;
    void Ask(const std::string& Text, const std::string& Yes, const std::string& No,
             std::function<void(bool Yes)> Answered) override {
        if (PendingAnswer) return;
        Log.push_back("ask:" + Text + "|" + Yes + "|" + No);
        PendingAnswer = std::move(Answered);
        if (OnAsk) OnAsk(Text);
    }
    void WithdrawQuestion() override {
        if (!PendingAnswer) return;
        PendingAnswer = nullptr;
        Log.push_back("withdrawn");
    }
    // Answers the open question as the user would; false when none is open.
    bool Answer(bool Yes) {
        if (!PendingAnswer) return false;
        const auto answered = std::move(PendingAnswer);
        PendingAnswer = nullptr;
        answered(Yes);
        return true;
    }
    // What the next save dialog and number question return (nothing: cancelled), and what the
    // last was asked with. Logged as "save:<title>", "number:<title>".
    std::optional<std::string> NextSaveResult;
    std::string SaveFilter;
    std::string SavePath;
    std::optional<int> NextNumberAnswer;
    int AskedNumber = 0, AskedMin = 0, AskedMax = 0;
    std::optional<std::string> SaveFile(const std::string& Title, const std::string& Filter,
                                        const std::string& Path) override {
        Log.push_back("save:" + Title);
        SaveFilter = Filter;
        SavePath = Path;
        return NextSaveResult;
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
