// Scripts against a board played in the test: what they send, what they wait for and see, how
// they end, and that nothing a script does keeps Stop from ending it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Script.h"

namespace flashmon {
namespace {

using Kind = TScript::TOutcome::TKind;
using namespace std::chrono_literals;

// The board: answers what the script sends (through Answer), and records what else it did.
class Board : public TScriptHost {
public:
    explicit Board(TScript*& Script) : FScript(Script) {}

    bool Send(const std::string& Bytes, std::string& Error) override {
        Sent.push_back(Bytes);
        if (SendFails) {
            Error = "the port is closed";
            return false;
        }
        if (Answer) {
            const std::string reply = Answer(Bytes);
            if (!reply.empty()) FScript->Received(reply);
        }
        return true;
    }
    bool Break(int Ms, std::string& Error) override {
        Done.push_back("break " + std::to_string(Ms));
        Error = "this port cannot send a break";
        return false;
    }
    bool SetDtr(bool On, std::string&) override {
        Done.push_back(On ? "dtr on" : "dtr off");
        return true;
    }
    bool SetRts(bool On, std::string&) override {
        Done.push_back(On ? "rts on" : "rts off");
        return true;
    }
    bool Reset(std::string&) override {
        Done.push_back("reset");
        return true;
    }
    int Flash(const std::string& Image, std::string& Name) override {
        Done.push_back("flash " + Image);
        Name = "erase failed";
        return 4;
    }
    void Log(const std::string& Text) override { Logged.push_back(Text); }
    void Result(const std::string& Name, const std::string& Value) override { Results[Name] = Value; }

    std::function<std::string(const std::string&)> Answer;
    bool SendFails = false;
    std::vector<std::string> Sent, Done, Logged;
    std::map<std::string, std::string> Results;

private:
    TScript*& FScript;
};

class ScriptTest : public ::testing::Test {
protected:
    TScript::TOutcome Run(const std::string& Text, const std::vector<std::string>& Args = {}) {
        return FScript.RunText(Text, "test.lua", Args);
    }
    TScript* FScriptPointer = &FScript;
    Board FBoard {FScriptPointer};
    TScript FScript {FBoard};
};

// A log-in as a user scripts it: a prompt that ends no line, an echo, a verdict read back.
TEST_F(ScriptTest, LogsInAnsweringPromptsThatEndNoLine) {
    FBoard.Answer = [](const std::string& s) -> std::string {
        if (s == "\r") return "\r\nboard login: ";
        if (s == "root\r") return "root\r\nPassword: ";
        if (s == "secret\r") return "\r\nLast login: never\r\nroot@board:~# ";
        if (s == "serial\r") return "serial\r\nSN: FM-000123\r\nroot@board:~# ";
        return {};
    };
    const auto outcome = Run(R"(
        send("\r")
        local i, text = expect({"# $", "login: $"}, 2000)
        assert(i == 2 and text == "board login: ", tostring(text))
        send("root\r")
        assert(expect(plain("Password:"), 2000))
        send("secret\r")
        assert(expect("# $", 2000) == 1)
        send("serial\r")
        local _, sn = expect("^SN: (.*)$", 2000)
        result("serial", sn:match("^SN: (.*)$"))
        log("logged in")
        print("a", 1, nil)
        exit(0)
    )");
    EXPECT_EQ(outcome.Kind, Kind::Exited) << outcome.Message;
    EXPECT_EQ(outcome.Code, 0);
    EXPECT_EQ(FBoard.Sent, (std::vector<std::string> {"\r", "root\r", "secret\r", "serial\r"}));
    EXPECT_EQ(FBoard.Results["serial"], "FM-000123");
    EXPECT_EQ(FBoard.Logged, (std::vector<std::string> {"logged in", "a\t1\tnil"}));
}

// Lines that come while the script sleeps are all seen, in order; a wait that nothing answers
// gives nil after its time-out, not before and not much later.
TEST_F(ScriptTest, SeesEveryLineInOrderAndTimesOut) {
    std::thread board([this] {
        std::this_thread::sleep_for(50ms);
        for (int i = 1; i <= 300; ++i) FScript.Received("line " + std::to_string(i) + "\r\n");
        FScript.Received("tail without end");
    });
    const auto outcome = Run(R"(
        sleep(300)
        for i = 1, 300 do
            local l = line(1000)
            if l ~= "line " .. i then error("line " .. i .. " was " .. tostring(l)) end
        end
        assert(line(100) == nil, "a line that never ended came as whole")
        assert(expect("without end", 100) == 1)
        local i = expect({"never"}, 200)
        assert(i == nil)
        exit(9)
    )");
    board.join();
    EXPECT_EQ(outcome.Kind, Kind::Exited) << outcome.Message;
    EXPECT_EQ(outcome.Code, 9);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run("assert(expect('x', 300) == nil)").Kind, Kind::Finished);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 1500ms);
}

// How a script ends, and what its outcome says: the file and line of an error included.
TEST_F(ScriptTest, OutcomesAndErrors) {
    struct Case {
        const char* Script;
        Kind Want;
        int Code;
        const char* MessageHas;
    };
    const Case cases[] = {
        {"", Kind::Finished, 0, ""},
        {"exit(3)", Kind::Exited, 3, ""},
        {"exit()", Kind::Exited, 0, ""},
        {"os.exit(6)", Kind::Exited, 6, ""},
        {"pcall(exit, 4) exit(5)", Kind::Exited, 4, ""},
        {"local ok = pcall(error, 'caught') exit(ok and 1 or 2)", Kind::Exited, 2, ""},
        {"exit(arg[1] == 'a' and arg[2] == 'b' and arg[0] == 'test.lua' and select('#', ...) == 2 and 7 or 1)",
         Kind::Exited, 7, ""},
        {"local x = ", Kind::Failed, 0, "test.lua:1:"},
        {"\n\nerror('boom')", Kind::Failed, 0, "test.lua:3: boom"},
        {"\nbreak_(100)", Kind::Failed, 0, "test.lua:2: this port cannot send a break"},
        {"expect('(', 10)", Kind::Failed, 0, "pattern 1"},
        {"expect({}, 10)", Kind::Failed, 0, "no pattern"},
        {"sleep(-1)", Kind::Failed, 0, "0 ms or more"},
        {"exit(300)", Kind::Failed, 0, "0 to 255"},
        {"error({})", Kind::Failed, 0, "not text"},
        {"\x1bLua", Kind::Failed, 0, "test.lua"},  // a precompiled chunk is refused
    };
    for (const Case& c : cases) {
        const auto outcome = Run(c.Script, {"a", "b"});
        EXPECT_EQ(outcome.Kind, c.Want) << c.Script << ": " << outcome.Message;
        EXPECT_EQ(outcome.Code, c.Code) << c.Script;
        EXPECT_NE(outcome.Message.find(c.MessageHas), std::string::npos) << c.Script << ": " << outcome.Message;
    }
    FBoard.SendFails = true;
    const auto failed = Run("send('x')");
    EXPECT_EQ(failed.Kind, Kind::Failed);
    EXPECT_EQ(failed.Message, "test.lua:1: the port is closed");
}

TEST_F(ScriptTest, LineControlsAndTheDownloadGoToTheHost) {
    const auto outcome = Run(R"(
        dtr(false) rts(true) reset()
        local status, name = flash("image.srec")
        result("flash", status .. " " .. name)
        exit(status)
    )");
    EXPECT_EQ(outcome.Kind, Kind::Exited) << outcome.Message;
    EXPECT_EQ(outcome.Code, 4);
    EXPECT_EQ(FBoard.Done, (std::vector<std::string> {"dtr off", "rts on", "reset", "flash image.srec"}));
    EXPECT_EQ(FBoard.Results["flash"], "4 erase failed");
    EXPECT_EQ(Run("local f = io.open('test.lua') exit(0)").Kind, Kind::Exited);  // the user's own rights
}

// Stop ends a script within a second whatever it does, and pcall cannot keep it going.
TEST_F(ScriptTest, StopEndsAnyScriptWithinASecond) {
    const char* scripts[] = {
        "while true do end",
        "while true do pcall(function() while true do end end) end",
        "while true do xpcall(function() while true do end end, function(e) return e end) end",
        "local co = coroutine.create(function() while true do end end) while true do coroutine.resume(co) end",
        "sleep(100000)",
        "expect('never')",
        "line()",
        "while true do pcall(sleep, 100000) end",
    };
    for (const char* script : scripts) {
        auto running = std::async(std::launch::async, [&] { return Run(script); });
        std::this_thread::sleep_for(100ms);
        const auto asked = std::chrono::steady_clock::now();
        FScript.Stop("stopped by the user");
        ASSERT_EQ(running.wait_for(2s), std::future_status::ready) << script;
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << script;
        const auto outcome = running.get();
        EXPECT_EQ(outcome.Kind, Kind::Stopped) << script << ": " << outcome.Message;
        EXPECT_EQ(outcome.Message, "stopped by the user");
    }
    // A stop that came while nothing ran does not end the next script.
    FScript.Stop("too early");
    EXPECT_EQ(Run("sleep(10) exit(1)").Code, 1);
}

// A board that never ends its line, or prints far more than a script reads, holds bounded memory.
TEST_F(ScriptTest, WhatNobodyReadsIsBounded) {
    for (std::size_t i = 0; i < TScript::kKeptLines + 5; ++i) FScript.Received("x\n");
    EXPECT_EQ(FScript.DroppedLines(), 5u);
    std::thread board([this] {
        std::this_thread::sleep_for(50ms);
        FScript.Received(std::string(200000, 'y'));
    });
    const auto outcome = Run("local l = line(2000) exit(l and #l == 65536 and 0 or 1)");
    board.join();
    EXPECT_EQ(outcome.Kind, Kind::Exited) << outcome.Message;
    EXPECT_EQ(outcome.Code, 0) << "a line never ended was not cut at 64 KiB";
}

}  // namespace
}  // namespace flashmon
