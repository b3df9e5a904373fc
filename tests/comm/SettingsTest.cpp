// Settings: starting values, setters while closed and open, the control block and the
// time-outs built from them, and the special characters.
#include <gtest/gtest.h>

#include <functional>

#include "CommFixture.h"

namespace flashmon::testing {
namespace {

using enum TCommEventType;

// Checks how the component stores its settings and turns them into the control block and time-outs
// that the device receives. Tests assign through the setters, then read back both the getters and
// the fake device's recorded calls. While the port is closed, setters only store; while it is
// open, line settings rebuild and write the block, and the settings needed at Open are dropped.
// Time-outs are sent at Open and not again on a rate change. Later tests cover the tables value by
// value, custom line rates, and storing and loading a custom rate as text.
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
    // 17 and 19 are the ASCII control codes DC1 and DC3, the usual XON and XOFF characters.
    EXPECT_EQ(chars->XOnChar(), 17);
    EXPECT_EQ(chars->XOffChar(), 19);
    EXPECT_EQ(chars->ErrorChar(), 0);
    EXPECT_EQ(chars->EofChar(), 0);
    EXPECT_EQ(chars->EvtChar(), 0);
    // Only the two transfer events were made.
    EXPECT_EQ(Fake.Names(), (std::vector<std::string>{"CreateEventA", "CreateEventA"}));
    auto events = Fake.CallsNamed("CreateEventA");
    // The arguments mean no security attributes, manual reset, not signalled at the start, and no
    // name.
    EXPECT_EQ(events[0].Args, (std::vector<std::uintptr_t>{0, TRUE, FALSE, 0}));
}

// Each setter, given a value different from the current one.
struct SetterCase {
    const char* Name;
    std::function<void(TComm&)> Assign;
    // Reads the setting back through its getter, so a caller can tell a kept value from a dropped
    // one.
    std::function<bool(const TComm&)> Stored;
    bool AppliedWhenOpen;  // a line setting: rebuilds and writes the control block
};

// The values must differ from the starting values. A line setter given the current value reaches
// no device, and a dropped assignment could not be told from a stored one. A new setter belongs
// here with the right last field, and both tests below then cover it.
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

// Runs the same table as the closed test, but the last field of each row now decides between two
// outcomes: stored and written once, or ignored.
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
            // Line setters compare with the stored value first, unlike the character setters,
            // which write each time.
            c.Assign(*Comm);
            EXPECT_TRUE(Fake.Calls().empty());
        } else {
            // Dropped without a word: these reach the device only at Open.
            EXPECT_FALSE(c.Stored(*Comm));
            EXPECT_TRUE(Fake.Calls().empty());
        }
    }
}

// The name given while open is not kept for later either: after Close, the second Open still uses
// Com1.
TEST_F(CommTest, DeviceNameDroppedWhileOpenSoTheOldNameIsOpenedAgain) {
    Comm->SetDeviceName("Com1");
    Comm->Open();
    Comm->SetDeviceName("Com9");
    Comm->Close();
    Comm->Open();
    EXPECT_EQ(Fake.OpenedNames(), (std::vector<std::string>{"Com1", "Com1"}));
}

// SetBaudRate stores the new value before it writes the block and does not roll back. After a
// refusal the getter and the component's own block say 115200, while the device keeps the rate it
// had. SetLineRate behaves differently and restores the old rate.
TEST_F(CommTest, RefusedLineSettingRaisesAndStaysStored) {
    OpenClean();
    Fake.Refuse("SetCommState", 87);
    // A copy, so that the comparison below does not follow later changes to the fake's block.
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
        // Lock is called on another thread because the thread that raised might be allowed to take
        // its own lock again.
        Comm->Lock();
        Comm->Unlock();
    });
    other.join();
}

TEST_F(CommTest, StartingValuesGiveTheDefaultBlockOverTheDeviceFlags) {
    OpenClean();
    Fake.ClearCalls();
    // 17 is already the XON character. Assigning it changes no setting but still forces a rebuild,
    // so the block written shows the starting values.
    Comm->EventChars()->SetXOnChar(17);
    auto writes = Fake.CallsNamed("SetCommState");
    ASSERT_EQ(writes.size(), 1u);
    // Refers to the block of the recorded call, so writes has to stay in scope while d is used.
    const DCB& d = *writes[0].Dcb;
    EXPECT_EQ(d.BaudRate, 9600u);
    EXPECT_EQ(d.Parity, 0);
    EXPECT_EQ(d.StopBits, 0);
    EXPECT_EQ(d.ByteSize, 8);
    // These are one-bit unsigned fields, so a sum of 0 proves that each one is 0.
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
    // Argument 0 is the handle. The next two are the read and write buffer sizes, here the
    // starting values.
    EXPECT_EQ(Fake.CallsNamed("SetupComm")[0].Args[1], 4096u);
    EXPECT_EQ(Fake.CallsNamed("SetupComm")[0].Args[2], 2048u);
}

// Rows run in order on one open port, so each starts from the settings and device block left by
// the row before. Each must change something, or its setter would write no block and the size
// check would fail.
TEST_F(CommTest, LineSettingsMapToBlockFields) {
    OpenClean();
    struct Case {
        const char* Name;
        std::function<void(TComm&)> Assign;
        std::function<void(const DCB&)> Check;
    };
    const Case cases[] = {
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
             // Three one-bit fields add up to 3 only if each is set. The zero sum below shows that
             // a new option set replaces the old one: the parity and null flags of the first row
             // are gone.
             EXPECT_EQ(d.fDsrSensitivity + d.fTXContinueOnXoff + d.fErrorChar, 3u);
             EXPECT_EQ(d.fParity + d.fNull, 0u);
         }},
        {"fcCTS", [](TComm& c) { c.SetFlowControl(TFlowControl::fcCTS); },
         [](const DCB& d) {
             EXPECT_EQ(d.fOutxCtsFlow, 1u);
             EXPECT_EQ(d.fRtsControl, RTS_CONTROL_HANDSHAKE);
             // The device's block had fOutX on at the start, so this flow control must clear flags
             // as well as set them.
             EXPECT_EQ(d.fOutX + d.fInX + d.fOutxDsrFlow, 0u);
         }},
        {"fcSoftware", [](TComm& c) { c.SetFlowControl(TFlowControl::fcSoftware); },
         [](const DCB& d) {
             EXPECT_EQ(d.fOutX + d.fInX, 2u);
             // The row before turned fOutxCtsFlow on. Switching to software flow control has to
             // remove it, or both kinds would be active together.
             EXPECT_EQ(d.fOutxCtsFlow + d.fOutxDsrFlow, 0u);
         }},
        {"fcNone", [](TComm& c) { c.SetFlowControl(TFlowControl::fcNone); },
         [](const DCB& d) {
             EXPECT_EQ(d.fOutX + d.fInX + d.fOutxCtsFlow + d.fOutxDsrFlow, 0u);
             // RTS was left on handshake by fcCTS and must return to plain enable.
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
        // Fatal, because the next line uses the first element.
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
    // Two equal assignments give two writes, which proves that nothing is compared. BlockApplied
    // relies on this.
    EXPECT_EQ(Fake.CallsNamed("SetCommState").size(), 2u);
    // An index out of range stores nothing but still re-applies.
    Fake.ClearCalls();
    // Valid indexes are 1 to 5, so 6 is the first one past the end.
    Comm->EventChars()->SetEventChar(6, 'x');
    EXPECT_EQ(Fake.CallsNamed("SetCommState").size(), 1u);
    EXPECT_EQ(Comm->EventChars()->XOnChar(), 17);
    EXPECT_EQ(Comm->EventChars()->EvtChar(), 0);
}

TEST_F(CommTest, AssignCopiesCharactersWithoutTouchingTheDevice) {
    OpenClean();
    // Without an owner there is no port to update, so the setters below only store.
    TCommEventChars other(nullptr);
    other.SetXOnChar(1);
    other.SetXOffChar(2);
    other.SetErrorChar(3);
    other.SetEofChar(4);
    other.SetEvtChar(5);
    // Assign copies the five characters but leaves the device block as it was. They reach the
    // device with the next rebuild, here through SetParity.
    Comm->EventChars()->Assign(&other);
    EXPECT_TRUE(Fake.Calls().empty());
    const TCommEventChars* c = Comm->EventChars();
    EXPECT_EQ(std::vector<int>({c->XOnChar(), c->XOffChar(), c->ErrorChar(), c->EofChar(),
                                c->EvtChar()}),
              std::vector<int>({1, 2, 3, 4, 5}));
    // The next rebuild carries them; it is the owner's block that is rebuilt, not other's.
    Comm->SetParity(TParity::paOdd);
    // Index 0 is the SetParity write, since Assign recorded no calls. Parity was paNone, so paOdd
    // is a real change and does cause a write.
    EXPECT_EQ(Fake.CallsNamed("SetCommState")[0].Dcb->EofChar, 4);
    // Any other source is refused by the base.
    TPersistent plain;
    EXPECT_THROW(Comm->EventChars()->Assign(&plain), Exception);
}

// The block the open device is given for the current settings: a character assignment
// always rebuilds and applies it, so this does not depend on what the last setter changed.
DCB BlockApplied(TComm& Comm, FakeDevice& Fake) {
    Fake.ClearCalls();
    Comm.EventChars()->SetXOnChar(Comm.EventChars()->XOnChar());
    auto writes = Fake.CallsNamed("SetCommState");
    // Not an ASSERT, because those return without a value and this function returns a DCB.
    EXPECT_EQ(writes.size(), 1u);
    // Without a write, an empty block is returned, so the caller's comparison can go on without
    // indexing an empty list.
    return writes.empty() ? DCB{} : *writes.back().Dcb;
}

// Every entry of each line-setting table, one row per value.
TEST_F(CommTest, EveryLineSettingValueReachesTheBlock) {
    OpenClean();
    struct Rate {
        TBaudRate Value;
        const char* Name;
        DWORD BitsPerSecond;
    };
    const Rate rates[] = {
        {TBaudRate::br110, "br110", 110},          {TBaudRate::br300, "br300", 300},
        {TBaudRate::br600, "br600", 600},          {TBaudRate::br1200, "br1200", 1200},
        {TBaudRate::br2400, "br2400", 2400},       {TBaudRate::br4800, "br4800", 4800},
        {TBaudRate::br9600, "br9600", 9600},       {TBaudRate::br14400, "br14400", 14400},
        {TBaudRate::br19200, "br19200", 19200},    {TBaudRate::br38400, "br38400", 38400},
        {TBaudRate::br56000, "br56000", 56000},    {TBaudRate::br57600, "br57600", 57600},
        {TBaudRate::br115200, "br115200", 115200}, {TBaudRate::br128000, "br128000", 128000},
        {TBaudRate::br256000, "br256000", 256000},
    };
    for (const Rate& r : rates) {
        // The setter alone may write nothing, as with a value that is already current.
        // BlockApplied then still yields a block to check.
        Comm->SetBaudRate(r.Value);
        EXPECT_EQ(BlockApplied(*Comm, Fake).BaudRate, r.BitsPerSecond) << r.Name;
    }

    // The setters take different enum types, so a function object hides the type and one struct
    // serves parity, stop bits and data bits.
    struct Code {
        std::function<void(TComm&)> Assign;
        const char* Name;
        int Expected;
    };
    const Code parities[] = {
        {[](TComm& c) { c.SetParity(TParity::paNone); }, "paNone", NOPARITY},
        {[](TComm& c) { c.SetParity(TParity::paOdd); }, "paOdd", ODDPARITY},
        {[](TComm& c) { c.SetParity(TParity::paEven); }, "paEven", EVENPARITY},
        {[](TComm& c) { c.SetParity(TParity::paMark); }, "paMark", MARKPARITY},
        {[](TComm& c) { c.SetParity(TParity::paSpace); }, "paSpace", SPACEPARITY},
    };
    // The platform's codes, as numbers: a wrong constant in the device layer shows here too.
    static_assert(NOPARITY == 0 && ODDPARITY == 1 && EVENPARITY == 2 && MARKPARITY == 3 &&
                  SPACEPARITY == 4);
    // The stop bit codes are not counts: 1 stands for one and a half stop bits and 2 for two.
    static_assert(ONESTOPBIT == 0 && ONE5STOPBITS == 1 && TWOSTOPBITS == 2);
    for (const Code& p : parities) {
        // paNone is the starting value, so this first row depends on BlockApplied for its write,
        // as does sb10 below.
        p.Assign(*Comm);
        EXPECT_EQ(BlockApplied(*Comm, Fake).Parity, p.Expected) << p.Name;
    }
    const Code stopBits[] = {
        {[](TComm& c) { c.SetStopBits(TStopBits::sb10); }, "sb10", ONESTOPBIT},
        {[](TComm& c) { c.SetStopBits(TStopBits::sb15); }, "sb15", ONE5STOPBITS},
        {[](TComm& c) { c.SetStopBits(TStopBits::sb20); }, "sb20", TWOSTOPBITS},
    };
    for (const Code& b : stopBits) {
        b.Assign(*Comm);
        EXPECT_EQ(BlockApplied(*Comm, Fake).StopBits, b.Expected) << b.Name;
    }
    const Code dataBits[] = {
        {[](TComm& c) { c.SetDataBits(TDataBits::da4); }, "da4", 4},
        {[](TComm& c) { c.SetDataBits(TDataBits::da5); }, "da5", 5},
        {[](TComm& c) { c.SetDataBits(TDataBits::da6); }, "da6", 6},
        {[](TComm& c) { c.SetDataBits(TDataBits::da7); }, "da7", 7},
        {[](TComm& c) { c.SetDataBits(TDataBits::da8); }, "da8", 8},
    };
    for (const Code& b : dataBits) {
        b.Assign(*Comm);
        EXPECT_EQ(BlockApplied(*Comm, Fake).ByteSize, b.Expected) << b.Name;
    }
}

// Each option alone sets its own flag and no other of the five.
TEST_F(CommTest, EachOptionSetsItsOwnFlag) {
    OpenClean();
    using Flag = unsigned (*)(const DCB&);
    struct Row {
        TCommOption Option;
        const char* Name;
        // A function instead of a pointer to member, because C++ does not allow a pointer to a
        // bit-field.
        Flag Own;
    };
    const Row rows[] = {
        {TCommOption::coParityCheck, "coParityCheck: fParity",
         [](const DCB& d) -> unsigned { return d.fParity; }},
        {TCommOption::coDsrSensitivity, "coDsrSensitivity: fDsrSensitivity",
         [](const DCB& d) -> unsigned { return d.fDsrSensitivity; }},
        {TCommOption::coIgnoreXOff, "coIgnoreXOff: fTXContinueOnXoff",
         [](const DCB& d) -> unsigned { return d.fTXContinueOnXoff; }},
        {TCommOption::coErrorChar, "coErrorChar: fErrorChar",
         [](const DCB& d) -> unsigned { return d.fErrorChar; }},
        {TCommOption::coNullStrip, "coNullStrip: fNull",
         [](const DCB& d) -> unsigned { return d.fNull; }},
    };
    for (const Row& r : rows) {
        // SetOptions replaces the whole set, so the flag from the previous row must disappear
        // again.
        Comm->SetOptions({r.Option});
        const DCB d = BlockApplied(*Comm, Fake);
        EXPECT_EQ(r.Own(d), 1u) << r.Name;
        // The row's own flag is known to be 1, so a sum of 1 leaves the other four at 0.
        EXPECT_EQ(d.fParity + d.fDsrSensitivity + d.fTXContinueOnXoff + d.fErrorChar + d.fNull, 1u)
            << r.Name;
    }
}

// Each index of the character setter stores its own character, and the block carries it in
// its own field.
TEST_F(CommTest, EachEventCharReachesItsOwnBlockField) {
    OpenClean();
    struct Row {
        int Index;
        const char* Name;
        char (TCommEventChars::*Stored)() const;
        // These fields are plain chars, so a pointer to member works here, unlike for the option
        // flags.
        char DCB::*Field;
    };
    const Row rows[] = {
        {1, "1: XOnChar into XonChar", &TCommEventChars::XOnChar, &DCB::XonChar},
        {2, "2: XOffChar into XoffChar", &TCommEventChars::XOffChar, &DCB::XoffChar},
        {3, "3: ErrorChar into ErrorChar", &TCommEventChars::ErrorChar, &DCB::ErrorChar},
        {4, "4: EofChar into EofChar", &TCommEventChars::EofChar, &DCB::EofChar},
        {5, "5: EvtChar into EvtChar", &TCommEventChars::EvtChar, &DCB::EvtChar},
    };
    for (const Row& r : rows) {
        // Gives 'b' for index 1 up to 'f' for index 5. None equals a starting value (17, 19 or 0),
        // so a character stored in the wrong place would be noticed.
        const char value = static_cast<char>('a' + r.Index);  // unlike any other character
        Fake.ClearCalls();
        Comm->EventChars()->SetEventChar(r.Index, value);
        EXPECT_EQ((Comm->EventChars()->*r.Stored)(), value) << r.Name;
        auto writes = Fake.CallsNamed("SetCommState");
        ASSERT_EQ(writes.size(), 1u) << r.Name;
        EXPECT_EQ((*writes[0].Dcb).*r.Field, value) << r.Name;
    }
}

// The division drops the remainder: br14400 has ordinal 7, and 19200 / 7 = 2742.86 gives 2742.
// Inserting or reordering rates in the enum would therefore change the write time-outs of other
// rates too.
TEST_F(CommTest, WriteMultiplierFollowsTheRateOrdinal) {
    struct Case {
        TBaudRate Rate;
        const char* Name;
        DWORD Multiplier;  // milliseconds per byte: 19200 over the rate's ordinal
    };
    // br110 has ordinal 0 and no quotient: it takes the br300 value, far above the 109 ms a
    // twelve-bit frame (8 data bits, parity, two stop bits) takes at 110 bits per second.
    const Case cases[] = {
        {TBaudRate::br110, "br110", 19200},     {TBaudRate::br300, "br300", 19200},
        {TBaudRate::br600, "br600", 9600},      {TBaudRate::br1200, "br1200", 6400},
        {TBaudRate::br2400, "br2400", 4800},    {TBaudRate::br4800, "br4800", 3840},
        {TBaudRate::br9600, "br9600", 3200},    {TBaudRate::br14400, "br14400", 2742},
        {TBaudRate::br19200, "br19200", 2400},  {TBaudRate::br38400, "br38400", 2133},
        {TBaudRate::br56000, "br56000", 1920},  {TBaudRate::br57600, "br57600", 1745},
        {TBaudRate::br115200, "br115200", 1600}, {TBaudRate::br128000, "br128000", 1476},
        {TBaudRate::br256000, "br256000", 1371},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Set while closed, because the time-outs are worked out at Open. The Close at the end of
        // the pass makes the next Open compute them again.
        Comm->SetBaudRate(c.Rate);
        Fake.ClearCalls();
        Comm->Open();
        ASSERT_TRUE(Comm->Enabled());
        auto t = Fake.CallsNamed("SetCommTimeouts");
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0].Timeouts->ReadIntervalTimeout, 0xFFFFFFFFu);
        EXPECT_EQ(t[0].Timeouts->ReadTotalTimeoutMultiplier, 0u);
        // Equal to the starting ReadTimeout of 1000.
        EXPECT_EQ(t[0].Timeouts->ReadTotalTimeoutConstant, 1000u);
        EXPECT_EQ(t[0].Timeouts->WriteTotalTimeoutMultiplier, c.Multiplier);
        // With a constant of 0, the device's limit for a write is the multiplier times the byte
        // count: 10 bytes at br9600 get 3200 * 10 = 32000 ms.
        EXPECT_EQ(t[0].Timeouts->WriteTotalTimeoutConstant, 0u);
        Comm->Close();
    }
}

// The port opened at br9600, so its write multiplier stays 3200 after the change. The 1745 of
// br57600 comes into force at the next Open.
TEST_F(CommTest, RateChangeWhileOpenKeepsTheTimeoutsOfOpen) {
    OpenClean();
    Comm->SetBaudRate(TBaudRate::br57600);
    EXPECT_TRUE(Fake.CallsNamed("SetCommTimeouts").empty());
}

// The three added rates have ordinals 15 to 17, after br256000 although 230400 is slower: 19200 /
// 15 = 1280. For a custom rate the match goes by speed, not by ordinal: 250000 takes the value of
// 230400, which is 1280, and not the 1476 of br128000. 50 lies below the whole list and gets the
// slowest value, 19200.
TEST_F(CommTest, AnyLineRateIsTakenListedOrCustom) {
    struct Case {
        std::uint32_t Rate;
        TBaudRate Listed;      // BaudRate afterwards
        std::uint32_t Custom;  // CustomBaudRate afterwards
        DWORD Multiplier;      // a custom rate takes the highest listed rate below it
    } cases[] = {
        {115200, TBaudRate::br115200, 0, 1600},
        {230400, TBaudRate::br230400, 0, 1280},
        {460800, TBaudRate::br460800, 0, 1200},
        {921600, TBaudRate::br921600, 0, 1129},
        {250000, TBaudRate::br9600, 250000, 1280},
        {1000000, TBaudRate::br9600, 1000000, 1129},
        {50, TBaudRate::br9600, 50, 19200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Rate);
        // Drops the custom rate and listed rate left by the previous pass. Custom rows expect
        // br9600 afterwards, which shows that SetLineRate leaves BaudRate alone when the rate is
        // not listed.
        Comm->SetBaudRate(TBaudRate::br9600);
        Comm->SetLineRate(c.Rate);
        EXPECT_EQ(Comm->BaudRate(), c.Listed);
        EXPECT_EQ(Comm->CustomBaudRate(), c.Custom);
        EXPECT_EQ(Comm->LineRate(), c.Rate);
        Fake.ClearCalls();
        Comm->Open();
        ASSERT_TRUE(Comm->Enabled());
        auto writes = Fake.CallsNamed("SetCommState");
        ASSERT_FALSE(writes.empty());
        // The last write counts, since it is the one that leaves the device in its final state.
        EXPECT_EQ(writes.back().Dcb->BaudRate, c.Rate);
        auto t = Fake.CallsNamed("SetCommTimeouts");
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0].Timeouts->WriteTotalTimeoutMultiplier, c.Multiplier);
        // Applied at once while open; a listed rate drops the custom one.
        Comm->SetLineRate(76800);
        // 76800 is not a listed rate, so this goes through the custom path, and the device has it
        // without a new Open.
        EXPECT_EQ(Fake.DeviceDcb.BaudRate, 76800u);
        Comm->SetBaudRate(TBaudRate::br57600);
        // 0 means that no custom rate is set, so LineRate follows BaudRate again.
        EXPECT_EQ(Comm->CustomBaudRate(), 0u);
        EXPECT_EQ(Fake.DeviceDcb.BaudRate, 57600u);
        Comm->Close();
    }
}

// SetLineRate has to undo its change when the device refuses, so that the stored rate and the
// device's rate still agree.
TEST_F(CommTest, ARefusedLineRateLeavesTheOldRate) {
    // Stored before opening, so the device already runs at 250000 when the refusals begin.
    Comm->SetLineRate(250000);
    OpenClean();
    Fake.Refuse("SetCommState", 87);
    // One listed and one custom rate, because they change different fields: the first would also
    // clear the custom rate, and both must be restored.
    for (const std::uint32_t rate : {115200u, 300000u}) {
        SCOPED_TRACE(rate);
        EXPECT_THROW(Comm->SetLineRate(rate), ECommError);
        EXPECT_EQ(Comm->LineRate(), 250000u);
        EXPECT_EQ(Comm->CustomBaudRate(), 250000u);
        EXPECT_EQ(Fake.DeviceDcb.BaudRate, 250000u);
    }
    // No rate of 0, which would be taken as "back to the listed rate".
    EXPECT_THROW(Comm->SetLineRate(0), ECommError);
    EXPECT_EQ(Comm->LineRate(), 250000u);
}

TEST_F(CommTest, ACustomRateIsStoredAndLoadedBack) {
    Comm->SetBaudRate(TBaudRate::br57600);
    Comm->SetCustomBaudRate(250000);
    // The settings are stored as text with one "name = value" line for each.
    const std::string stored = StoreComponentSettings(*Comm);
    EXPECT_NE(stored.find("CustomBaudRate = 250000\n"), std::string::npos) << stored;
    // Shares the fake but is never opened: storing and loading need no port.
    TComm loaded(nullptr, Fake);
    LoadComponentSettings(loaded, stored);
    // Assigning a listed rate drops a custom one, so a listed rate in the same text must not
    // override the custom rate while loading.
    EXPECT_EQ(loaded.LineRate(), 250000u);
    Comm->SetBaudRate(TBaudRate::br921600);
    // With no custom rate in force the entry is left out instead of being stored as 0, and the
    // listed rate is stored by its enum name.
    EXPECT_EQ(StoreComponentSettings(*Comm).find("CustomBaudRate"), std::string::npos);
    EXPECT_NE(StoreComponentSettings(*Comm).find("BaudRate = br921600\n"), std::string::npos);
}

}  // namespace
}  // namespace flashmon::testing
