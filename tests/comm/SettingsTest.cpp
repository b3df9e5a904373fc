// Settings: starting values, setters while closed and open, the control block and the
// time-outs built from them, and the special characters.
#include <gtest/gtest.h>

#include "CommFixture.h"

namespace flashmon::testing {
namespace {

using enum TCommEventType;

TEST_F(CommTest, NewComponentHasTheStartingValuesAndTouchesNoDevice) {
    EXPECT_EQ(Comm->DeviceName(), "Com2");
    EXPECT_EQ(Comm->BaudRate(), TBaudRate::br9600);
    EXPECT_EQ(Comm->Parity(), TParity::paNone);
    EXPECT_EQ(Comm->StopBits(), TStopBits::sb10);
    EXPECT_EQ(Comm->DataBits(), TDataBits::da8);
    EXPECT_EQ(Comm->FlowControl(), TFlowControl::fcDefault);
    EXPECT_TRUE(Comm->Options().Empty());
    EXPECT_EQ(Comm->ReadBufSize(), 4096);
    EXPECT_EQ(Comm->WriteBufSize(), 2048);
    EXPECT_EQ(Comm->SuspendTime(), 5u);
    EXPECT_EQ(Comm->ReadTimeout(), 1000);
    EXPECT_EQ(Comm->WriteTimeout(), 1000);
    EXPECT_EQ(Comm->MonitorEvents().ToBits(), 0x1FF);
    EXPECT_FALSE(Comm->Enabled());
    const TCommEventChars* chars = Comm->EventChars();
    EXPECT_EQ(chars->XOnChar(), 17);
    EXPECT_EQ(chars->XOffChar(), 19);
    EXPECT_EQ(chars->ErrorChar(), 0);
    EXPECT_EQ(chars->EofChar(), 0);
    EXPECT_EQ(chars->EvtChar(), 0);
    // Only the two transfer events were made.
    EXPECT_EQ(Fake.Names(), (std::vector<std::string>{"CreateEventA", "CreateEventA"}));
    auto events = Fake.CallsNamed("CreateEventA");
    EXPECT_EQ(events[0].Args, (std::vector<std::uintptr_t>{0, TRUE, FALSE, 0}));
}

// Each setter, given a value different from the current one.
struct SetterCase {
    const char* Name;
    std::function<void(TComm&)> Assign;
    std::function<bool(const TComm&)> Stored;
    bool AppliedWhenOpen;  // a line setting: rebuilds and writes the control block
};

std::vector<SetterCase> SetterCases() {
    return {
        {"DeviceName", [](TComm& c) { c.SetDeviceName("Com7"); },
         [](const TComm& c) { return c.DeviceName() == "Com7"; }, false},
        {"ReadBufSize", [](TComm& c) { c.SetReadBufSize(100); },
         [](const TComm& c) { return c.ReadBufSize() == 100; }, false},
        {"WriteBufSize", [](TComm& c) { c.SetWriteBufSize(100); },
         [](const TComm& c) { return c.WriteBufSize() == 100; }, false},
        {"SuspendTime", [](TComm& c) { c.SetSuspendTime(9); },
         [](const TComm& c) { return c.SuspendTime() == 9; }, false},
        {"MonitorEvents", [](TComm& c) { c.SetMonitorEvents({evRxChar}); },
         [](const TComm& c) { return c.MonitorEvents() == TCommEventTypes{evRxChar}; }, false},
        {"BaudRate", [](TComm& c) { c.SetBaudRate(TBaudRate::br57600); },
         [](const TComm& c) { return c.BaudRate() == TBaudRate::br57600; }, true},
        {"Parity", [](TComm& c) { c.SetParity(TParity::paEven); },
         [](const TComm& c) { return c.Parity() == TParity::paEven; }, true},
        {"StopBits", [](TComm& c) { c.SetStopBits(TStopBits::sb20); },
         [](const TComm& c) { return c.StopBits() == TStopBits::sb20; }, true},
        {"DataBits", [](TComm& c) { c.SetDataBits(TDataBits::da7); },
         [](const TComm& c) { return c.DataBits() == TDataBits::da7; }, true},
        {"Options", [](TComm& c) { c.SetOptions({TCommOption::coNullStrip}); },
         [](const TComm& c) { return c.Options() == TCommOptions{TCommOption::coNullStrip}; }, true},
        {"FlowControl", [](TComm& c) { c.SetFlowControl(TFlowControl::fcSoftware); },
         [](const TComm& c) { return c.FlowControl() == TFlowControl::fcSoftware; }, true},
    };
}

TEST_F(CommTest, SettersWhileClosedOnlyStore) {
    for (const SetterCase& c : SetterCases()) {
        SCOPED_TRACE(c.Name);
        Fake.ClearCalls();
        c.Assign(*Comm);
        EXPECT_TRUE(c.Stored(*Comm));
        EXPECT_TRUE(Fake.Calls().empty());
    }
}

TEST_F(CommTest, SettersWhileOpen) {
    OpenClean();
    for (const SetterCase& c : SetterCases()) {
        SCOPED_TRACE(c.Name);
        Fake.ClearCalls();
        c.Assign(*Comm);
        if (c.AppliedWhenOpen) {
            EXPECT_TRUE(c.Stored(*Comm));
            EXPECT_EQ(Fake.CallsNamed("SetCommState").size(), 1u);
            // A second assignment of the same value reaches no device.
            Fake.ClearCalls();
            c.Assign(*Comm);
            EXPECT_TRUE(Fake.Calls().empty());
        } else {
            // Dropped without a word: these reach the device only at Open.
            EXPECT_FALSE(c.Stored(*Comm));
            EXPECT_TRUE(Fake.Calls().empty());
        }
    }
}

TEST_F(CommTest, DeviceNameDroppedWhileOpenSoTheOldNameIsOpenedAgain) {
    Comm->SetDeviceName("Com1");
    Comm->Open();
    Comm->SetDeviceName("Com9");
    Comm->Close();
    Comm->Open();
    EXPECT_EQ(Fake.OpenedNames(), (std::vector<std::string>{"Com1", "Com1"}));
}

TEST_F(CommTest, RefusedLineSettingRaisesAndStaysStored) {
    OpenClean();
    Fake.Refuse("SetCommState", 87);
    DCB before = Fake.DeviceDcb;
    try {
        Comm->SetBaudRate(TBaudRate::br115200);
        FAIL() << "no error raised";
    } catch (const ECommError& e) {
        EXPECT_STREQ(e.what(), "Error updating DataControlBlock (Error: 87)");
    }
    EXPECT_EQ(Comm->BaudRate(), TBaudRate::br115200);
    EXPECT_EQ(Fake.DeviceDcb.BaudRate, before.BaudRate);
    EXPECT_EQ(Comm->DataControlBlock().BaudRate, 115200u);  // the refused block
    // The lock was released: another thread can still take it.
    std::thread other([&] {
        Comm->Lock();
        Comm->Unlock();
    });
    other.join();
}

TEST_F(CommTest, StartingValuesGiveTheDefaultBlockOverTheDeviceFlags) {
    OpenClean();
    Fake.ClearCalls();
    Comm->EventChars()->SetXOnChar(17);
    auto writes = Fake.CallsNamed("SetCommState");
    ASSERT_EQ(writes.size(), 1u);
    const DCB& d = *writes[0].Dcb;
    EXPECT_EQ(d.BaudRate, 9600u);
    EXPECT_EQ(d.Parity, 0);
    EXPECT_EQ(d.StopBits, 0);
    EXPECT_EQ(d.ByteSize, 8);
    EXPECT_EQ(d.fParity + d.fDsrSensitivity + d.fTXContinueOnXoff + d.fErrorChar + d.fNull, 0u);
    EXPECT_EQ(d.XonLim, 1024);
    EXPECT_EQ(d.XoffLim, 1024);
    EXPECT_EQ(d.XonChar, 17);
    EXPECT_EQ(d.XoffChar, 19);
    EXPECT_EQ(d.ErrorChar, 0);
    EXPECT_EQ(d.EofChar, 0);
    EXPECT_EQ(d.EvtChar, 0);
    // The device's own flags survive (flow control fcDefault leaves them).
    EXPECT_EQ(d.DCBlength, sizeof(DCB));
    EXPECT_EQ(d.fBinary, 1u);
    EXPECT_EQ(d.fOutX, 1u);
    EXPECT_EQ(d.fDtrControl, DTR_CONTROL_ENABLE);
    EXPECT_EQ(d.fRtsControl, RTS_CONTROL_HANDSHAKE);
    EXPECT_EQ(d.fAbortOnError, 1u);
    // Rebuilt from a fresh read, with the buffer sizes asked for again.
    EXPECT_EQ(Fake.Names(),
              (std::vector<std::string>{"SetupComm", "GetCommState", "SetCommState"}));
    EXPECT_EQ(Fake.CallsNamed("SetupComm")[0].Args[1], 4096u);
    EXPECT_EQ(Fake.CallsNamed("SetupComm")[0].Args[2], 2048u);
}

TEST_F(CommTest, LineSettingsMapToBlockFields) {
    OpenClean();
    struct Case {
        const char* Name;
        std::function<void(TComm&)> Assign;
        std::function<void(const DCB&)> Check;
    };
    const Case cases[] = {
        {"paOdd", [](TComm& c) { c.SetParity(TParity::paOdd); },
         [](const DCB& d) { EXPECT_EQ(d.Parity, 1); }},
        {"paEven", [](TComm& c) { c.SetParity(TParity::paEven); },
         [](const DCB& d) { EXPECT_EQ(d.Parity, 2); }},
        {"paSpace", [](TComm& c) { c.SetParity(TParity::paSpace); },
         [](const DCB& d) { EXPECT_EQ(d.Parity, 4); }},
        {"sb15", [](TComm& c) { c.SetStopBits(TStopBits::sb15); },
         [](const DCB& d) { EXPECT_EQ(d.StopBits, 1); }},
        {"da5", [](TComm& c) { c.SetDataBits(TDataBits::da5); },
         [](const DCB& d) { EXPECT_EQ(d.ByteSize, 5); }},
        {"br110", [](TComm& c) { c.SetBaudRate(TBaudRate::br110); },
         [](const DCB& d) { EXPECT_EQ(d.BaudRate, 110u); }},
        {"br256000", [](TComm& c) { c.SetBaudRate(TBaudRate::br256000); },
         [](const DCB& d) { EXPECT_EQ(d.BaudRate, 256000u); }},
        {"br56000", [](TComm& c) { c.SetBaudRate(TBaudRate::br56000); },
         [](const DCB& d) { EXPECT_EQ(d.BaudRate, 56000u); }},
        {"parity check and null strip",
         [](TComm& c) { c.SetOptions({TCommOption::coParityCheck, TCommOption::coNullStrip}); },
         [](const DCB& d) {
             EXPECT_EQ(d.fParity, 1u);
             EXPECT_EQ(d.fNull, 1u);
             EXPECT_EQ(d.fDsrSensitivity + d.fTXContinueOnXoff + d.fErrorChar, 0u);
             EXPECT_EQ(d.fOutX, 1u);  // outside the options: the device's value
             EXPECT_EQ(d.fAbortOnError, 1u);
         }},
        {"other three options",
         [](TComm& c) {
             c.SetOptions({TCommOption::coDsrSensitivity, TCommOption::coIgnoreXOff,
                           TCommOption::coErrorChar});
         },
         [](const DCB& d) {
             EXPECT_EQ(d.fDsrSensitivity + d.fTXContinueOnXoff + d.fErrorChar, 3u);
             EXPECT_EQ(d.fParity + d.fNull, 0u);
         }},
        {"fcCTS", [](TComm& c) { c.SetFlowControl(TFlowControl::fcCTS); },
         [](const DCB& d) {
             EXPECT_EQ(d.fOutxCtsFlow, 1u);
             EXPECT_EQ(d.fRtsControl, RTS_CONTROL_HANDSHAKE);
             EXPECT_EQ(d.fOutX + d.fInX + d.fOutxDsrFlow, 0u);
         }},
        {"fcSoftware", [](TComm& c) { c.SetFlowControl(TFlowControl::fcSoftware); },
         [](const DCB& d) {
             EXPECT_EQ(d.fOutX + d.fInX, 2u);
             EXPECT_EQ(d.fOutxCtsFlow + d.fOutxDsrFlow, 0u);
         }},
        {"fcNone", [](TComm& c) { c.SetFlowControl(TFlowControl::fcNone); },
         [](const DCB& d) {
             EXPECT_EQ(d.fOutX + d.fInX + d.fOutxCtsFlow + d.fOutxDsrFlow, 0u);
             EXPECT_EQ(d.fRtsControl, RTS_CONTROL_ENABLE);
             EXPECT_EQ(d.fDtrControl, DTR_CONTROL_ENABLE);
         }},
        {"event character", [](TComm& c) { c.EventChars()->SetEvtChar('\r'); },
         [](const DCB& d) { EXPECT_EQ(d.EvtChar, '\r'); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Fake.ClearCalls();
        c.Assign(*Comm);
        auto writes = Fake.CallsNamed("SetCommState");
        ASSERT_EQ(writes.size(), 1u);
        c.Check(*writes[0].Dcb);
    }
}

TEST_F(CommTest, EventCharAlwaysReappliesEvenUnchangedAndWithoutComparing) {
    Comm->EventChars()->SetXOnChar(17);  // closed: nothing
    EXPECT_TRUE(Fake.CallsNamed("SetCommState").empty());
    OpenClean();
    Comm->EventChars()->SetXOnChar(17);
    Comm->EventChars()->SetXOnChar(17);
    EXPECT_EQ(Fake.CallsNamed("SetCommState").size(), 2u);
    // An index out of range stores nothing but still re-applies.
    Fake.ClearCalls();
    Comm->EventChars()->SetEventChar(6, 'x');
    EXPECT_EQ(Fake.CallsNamed("SetCommState").size(), 1u);
    EXPECT_EQ(Comm->EventChars()->XOnChar(), 17);
    EXPECT_EQ(Comm->EventChars()->EvtChar(), 0);
}

TEST_F(CommTest, AssignCopiesCharactersWithoutTouchingTheDevice) {
    OpenClean();
    TCommEventChars other(nullptr);
    other.SetXOnChar(1);
    other.SetXOffChar(2);
    other.SetErrorChar(3);
    other.SetEofChar(4);
    other.SetEvtChar(5);
    Comm->EventChars()->Assign(&other);
    EXPECT_TRUE(Fake.Calls().empty());
    const TCommEventChars* c = Comm->EventChars();
    EXPECT_EQ(std::vector<int>({c->XOnChar(), c->XOffChar(), c->ErrorChar(), c->EofChar(),
                                c->EvtChar()}),
              std::vector<int>({1, 2, 3, 4, 5}));
    // The next rebuild carries them; it is the owner's block that is rebuilt, not other's.
    Comm->SetParity(TParity::paOdd);
    EXPECT_EQ(Fake.CallsNamed("SetCommState")[0].Dcb->EofChar, 4);
    // Any other source is refused by the base.
    TPersistent plain;
    EXPECT_THROW(Comm->EventChars()->Assign(&plain), Exception);
}

TEST_F(CommTest, WriteMultiplierFollowsTheRateOrdinal) {
    struct Case {
        TBaudRate Rate;
        DWORD Multiplier;
    };
    // br110 has ordinal 0; it takes the br300 value (see UpdateCommTimeouts).
    const Case cases[] = {{TBaudRate::br110, 19200},   {TBaudRate::br300, 19200},
                          {TBaudRate::br9600, 3200},   {TBaudRate::br14400, 2742},
                          {TBaudRate::br57600, 1745},  {TBaudRate::br256000, 1371}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.Rate));
        Comm->SetBaudRate(c.Rate);
        Fake.ClearCalls();
        Comm->Open();
        ASSERT_TRUE(Comm->Enabled());
        auto t = Fake.CallsNamed("SetCommTimeouts");
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0].Timeouts->ReadIntervalTimeout, 0xFFFFFFFFu);
        EXPECT_EQ(t[0].Timeouts->ReadTotalTimeoutMultiplier, 0u);
        EXPECT_EQ(t[0].Timeouts->ReadTotalTimeoutConstant, 1000u);
        EXPECT_EQ(t[0].Timeouts->WriteTotalTimeoutMultiplier, c.Multiplier);
        EXPECT_EQ(t[0].Timeouts->WriteTotalTimeoutConstant, 0u);
        Comm->Close();
    }
}

TEST_F(CommTest, RateChangeWhileOpenKeepsTheTimeoutsOfOpen) {
    OpenClean();
    Comm->SetBaudRate(TBaudRate::br57600);
    EXPECT_TRUE(Fake.CallsNamed("SetCommTimeouts").empty());
}

}  // namespace
}  // namespace flashmon::testing
