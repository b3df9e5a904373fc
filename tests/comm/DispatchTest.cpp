// The dispatcher: which handlers a completed wait raises, in which order, with what.
#include <gtest/gtest.h>

#include "CommFixture.h"

namespace flashmon::testing {
namespace {

using Names = std::vector<std::string>;

class DispatchTest : public CommTest {
protected:
    void SetUp() override {
        CommTest::SetUp();
        auto note = [this](const char* name) {
            return [this, name](TObject* Sender) {
                EXPECT_EQ(Sender, Comm.get());
                Raised.push_back(name);
            };
        };
        Comm->OnBreak = note("Break");
        Comm->OnCts = note("Cts");
        Comm->OnDsr = note("Dsr");
        Comm->OnRing = note("Ring");
        Comm->OnRlsd = note("Rlsd");
        Comm->OnRxFlag = note("RxFlag");
        Comm->OnTxEmpty = note("TxEmpty");
        Comm->OnError = [this](TObject*, std::int32_t Errors) {
            Raised.push_back("Error " + std::to_string(Errors));
        };
        Comm->OnRxChar = [this](TObject*, DWORD Count) {
            Raised.push_back("RxChar " + std::to_string(Count));
            Fake.Stat.cbInQue = 0;  // read it all: later steps still see the first status
        };
        Comm->OnComStatEvent = [this](TObject*, DWORD Status, COMSTAT Stat) {
            Raised.push_back("ComStat " + std::to_string(Status) + " " +
                             std::to_string(Stat.cbInQue));
        };
    }
    Names Raised;
};

TEST_F(DispatchTest, HandlersInTheirFixedOrder) {
    OpenClean();
    struct Case {
        const char* Name;
        DWORD Mask;
        DWORD InQueue;
        Names Expected;
    };
    const Case cases[] = {
        {"all nine, whatever the bit order", 0x1FF, 3,
         {"Break", "Cts", "Dsr", "Error 24", "Ring", "Rlsd", "RxChar 3", "RxFlag", "TxEmpty",
          "ComStat 511 3"}},
        {"mask 0", 0, 3, {"ComStat 0 3"}},
        {"received, queue already empty", EV_RXCHAR, 0, {"ComStat 1 0"}},
        {"tx empty and break", EV_TXEMPTY | EV_BREAK, 0, {"Break", "TxEmpty", "ComStat 68 0"}},
    };
    Fake.ErrorWord = CE_FRAME | CE_BREAK;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Raised.clear();
        Fake.Stat.cbInQue = c.InQueue;
        Comm->HandleCommEvent(nullptr, c.Mask);
        EXPECT_EQ(Raised, c.Expected);
    }
}

TEST_F(DispatchTest, UnassignedHandlersAreSkipped) {
    OpenClean();
    Comm->OnBreak = nullptr;
    Comm->OnComStatEvent = nullptr;
    Comm->HandleCommEvent(nullptr, EV_BREAK | EV_CTS);
    EXPECT_EQ(Raised, Names{"Cts"});
    EXPECT_EQ(Fake.CallsNamed("ClearCommError").size(), 1u);  // once, handled or not
}

TEST_F(DispatchTest, FailedStatusReadGivesNoErrorsAndAnEmptyQueue) {
    OpenClean();
    Fake.ErrorWord = CE_OVERRUN;
    Fake.Stat.cbInQue = 9;
    Fake.Refuse("ClearCommError", ERROR_GEN_FAILURE);
    Comm->HandleCommEvent(nullptr, EV_ERR | EV_RXCHAR);
    EXPECT_EQ(Raised, (Names{"Error 0", "ComStat 129 0"}));
}

TEST_F(DispatchTest, WorkerHandsEachWaitToTheMainThread) {
    Comm->SetMonitorEvents({TCommEventType::evRxChar});
    std::thread::id handlerThread;
    Comm->OnRxChar = [&](TObject*, DWORD Count) {
        handlerThread = std::this_thread::get_id();
        Raised.push_back("RxChar " + std::to_string(Count));
    };
    OpenClean();
    Fake.Stat.cbInQue = 5;
    Fake.RaiseEvent(EV_RXCHAR | EV_CTS);  // only what is monitored reaches the worker
    ASSERT_TRUE(PumpUntil([&] { return Raised.size() == 2; }));
    EXPECT_EQ(Raised, (Names{"RxChar 5", "ComStat 1 5"}));
    EXPECT_EQ(handlerThread, std::this_thread::get_id());
    // The worker asks how the wait ended, hands it over, resets its event and waits again.
    const Names expected{"GetOverlappedResult", "ResetEvent", "WaitCommEvent",
                         "WaitForSingleObject"};
    auto worker = [&] {
        Names names;
        for (auto& c : Fake.Calls())
            if (c.Thread != std::this_thread::get_id() && c.Name != "ClearCommError")
                names.push_back(c.Name);
        return names;
    };
    EXPECT_TRUE(Fake.WaitUntil([&] { return worker().size() >= expected.size(); }));
    EXPECT_EQ(worker(), expected);
}

// The monitored set decides what the worker hears: the device is given the set's mask, and
// every event outside it stays unreported. The same nine events raised on each opening reach
// the handlers only through that mask, so a wrong bit shows as a wrong list of handlers.
TEST_F(DispatchTest, MonitorSetDecidesWhichEventsAreDispatched) {
    using E = TCommEventType;
    struct Case {
        const char* Name;
        TCommEventTypes Events;
        DWORD Mask;
        Names Expected;
    };
    const Case cases[] = {
        {"empty set: mask 0, nothing dispatched", {}, 0, {}},
        {"received data only", {E::evRxChar}, 0x001, {"RxChar 4", "ComStat 1 4"}},
        {"lines and tx empty", {E::evCts, E::evDsr, E::evRlsd, E::evTxEmpty}, 0x03C,
         {"Cts", "Dsr", "Rlsd", "TxEmpty", "ComStat 60 4"}},
        {"break, error, ring, flag", {E::evBreak, E::evError, E::evRing, E::evRxFlag}, 0x1C2,
         {"Break", "Error 0", "Ring", "RxFlag", "ComStat 450 4"}},
    };
    bool comStat = false;
    auto record = Comm->OnComStatEvent;
    Comm->OnComStatEvent = [&](TObject* Sender, DWORD Status, COMSTAT Stat) {
        record(Sender, Status, Stat);
        comStat = true;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Comm->SetMonitorEvents(c.Events);
        Fake.ClearCalls();
        Comm->Open();
        ASSERT_TRUE(PumpUntil([&] {
            return Fake.WaitPending() && !Fake.CallsNamed("WaitForSingleObject").empty();
        }));
        auto masks = Fake.CallsNamed("SetCommMask");
        ASSERT_EQ(masks.size(), 2u);
        EXPECT_EQ(masks[1].Args[1], c.Mask);  // the worker's, before its first wait
        Raised.clear();
        comStat = false;
        Fake.Stat.cbInQue = 4;
        Fake.RaiseEvent(0x1FF);
        if (c.Expected.empty()) {
            // The worker stays in its wait: nothing was handed over.
            for (int i = 0; i < 10; ++i) CheckSynchronize(5);
            EXPECT_TRUE(Fake.WaitPending());
        } else {
            EXPECT_TRUE(PumpUntil([&] { return comStat; }));
        }
        EXPECT_EQ(Raised, c.Expected);
        Comm->Close();
    }
}

}  // namespace
}  // namespace flashmon::testing
