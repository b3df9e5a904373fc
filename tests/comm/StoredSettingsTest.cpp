// Settings stored as a form's design holds them, loaded back, and the palette.
#include <gtest/gtest.h>

#include <map>

#include "CommFixture.h"

namespace flashmon::testing {
namespace {

using enum TCommEventType;

// Saves a component's settings as text, one "Name = value" line per property, and loads such text
// back into a component. Storing leaves out a value equal to its declared default, so a setting
// missing from the text stays as the constructor made it. Events go through callbacks: one
// supplies a method name for each assigned handler when storing, the other binds a name, or
// refuses it, when loading. The last test is separate and checks the component registry.
TEST_F(CommTest, NewComponentStoresOnlyWhatDiffersFromTheDeclaredDefaults) {
    // DeviceName has no default; MonitorEvents' declared default is [] although a new
    // component monitors all nine.
    EXPECT_EQ(StoreComponentSettings(*Comm),
              "DeviceName = 'Com2'\n"
              "MonitorEvents = [evBreak, evCts, evDsr, evError, evRing, evRlsd, evRxChar, "
              "evRxFlag, evTxEmpty]\n");
}

// The empty set equals the declared default, so no line is written for it. A component that
// monitored nothing therefore comes back monitoring everything: an empty set cannot survive a
// round trip.
TEST_F(CommTest, EmptyMonitorSetIsNotStoredSoLoadingGivesAllNine) {
    Comm->SetMonitorEvents({});
    std::string text = StoreComponentSettings(*Comm);
    EXPECT_EQ(text.find("MonitorEvents"), std::string::npos);
    // The fresh component begins with all nine events, and the text has no line that would change
    // them.
    TComm loaded(nullptr, Fake);
    LoadComponentSettings(loaded, text);
    // 0x1FF is the nine lowest bits set, one bit for each event type.
    EXPECT_EQ(loaded.MonitorEvents().ToBits(), 0x1FF);
}

TEST_F(CommTest, StoredSettingsRoundTrip) {
    // The quote is doubled in the stored text, while backslashes are written as they stand, so the
    // name \\.\COM3 needs no escaping there.
    Comm->SetDeviceName("it's \\\\.\\COM3");
    Comm->SetReadTimeout(-5);
    // This is the largest 16-bit value and must be accepted; BadSettingsAreRefused shows 70000
    // being turned down.
    Comm->SetReadBufSize(65535);
    // This is above 2147483647, so passing it through a signed 32-bit integer on the way out or in
    // would spoil it.
    Comm->SetSuspendTime(4000000000u);
    // The members are given out of order on purpose: the text lists them by ordinal, evBreak
    // before evRxChar.
    Comm->SetMonitorEvents({evRxChar, evBreak});
    Comm->SetBaudRate(TBaudRate::br57600);
    Comm->SetParity(TParity::paMark);
    Comm->SetStopBits(TStopBits::sb15);
    Comm->SetDataBits(TDataBits::da7);
    Comm->SetOptions({TCommOption::coIgnoreXOff, TCommOption::coNullStrip});
    Comm->SetFlowControl(TFlowControl::fcCTS);
    Comm->EventChars()->SetEvtChar('\r');
    // Character properties are stored as signed numbers, here -3, and '\r' as 13. XOffChar comes
    // first in the text although it is set last, because the stored order does not depend on the
    // order of the calls.
    Comm->EventChars()->SetXOffChar(static_cast<char>(-3));
    // The bodies do not matter; an event gets a line because a handler is assigned to it.
    Comm->OnRxChar = [](TObject*, DWORD) {};
    Comm->OnComStatEvent = [](TObject*, DWORD, COMSTAT) {};

    // The callback drops the leading "On" and adds the component's name, so "OnRxChar" becomes
    // "Comm1RxChar".
    std::string text = StoreComponentSettings(
        *Comm, [](std::string_view Event) { return "Comm1" + std::string(Event.substr(2)); });
    EXPECT_EQ(text,
              "DeviceName = 'it''s \\\\.\\COM3'\n"
              "ReadTimeout = -5\n"
              "ReadBufSize = 65535\n"
              "SuspendTime = 4000000000\n"
              "MonitorEvents = [evBreak, evRxChar]\n"
              "BaudRate = br57600\n"
              "Parity = paMark\n"
              "StopBits = sb15\n"
              "DataBits = da7\n"
              "EventChars.XOffChar = -3\n"
              "EventChars.EvtChar = 13\n"
              "Options = [coIgnoreXOff, coNullStrip]\n"
              "FlowControl = fcCTS\n"
              "OnRxChar = Comm1RxChar\n"
              "OnComStatEvent = Comm1ComStatEvent\n");

    std::map<std::string, std::string> bound;
    TComm loaded(nullptr, Fake);
    // This binder only records the pair and reports success. It assigns no handler, so the loaded
    // component ends with none.
    LoadComponentSettings(loaded, text, [&](TComm&, std::string_view Event, std::string_view Method) {
        bound[std::string(Event)] = Method;
        return true;
    });
    // Neither side gets a naming callback here, so the comparison is about properties only: Comm
    // has two handlers and the loaded component has none, yet the texts must match.
    EXPECT_EQ(StoreComponentSettings(loaded), StoreComponentSettings(*Comm));
    EXPECT_EQ(bound, (std::map<std::string, std::string>{{"OnRxChar", "Comm1RxChar"},
                                                          {"OnComStatEvent", "Comm1ComStatEvent"}}));
}

// The text has indented lines and a blank one, as a design may, and the loader must accept both.
TEST_F(CommTest, TheMainWindowsDesignLoads) {
    bool bound = false;
    LoadComponentSettings(*Comm,
                          "  DeviceName = 'Com1'\n"
                          "  BaudRate = br57600\n"
                          "\n"
                          "  MonitorEvents = [evRxChar]\n"
                          "  OnRxChar = Comm1RxChar\n",
                          [&](TComm& c, std::string_view Event, std::string_view Method) {
                              // Returning false tells the loader that the method is unknown, which
                              // makes the load throw.
                              if (Event != "OnRxChar" || Method != "Comm1RxChar") return false;
                              c.OnRxChar = [](TObject*, DWORD) {};
                              bound = true;
                              return true;
                          });
    EXPECT_EQ(Comm->DeviceName(), "Com1");
    EXPECT_EQ(Comm->BaudRate(), TBaudRate::br57600);
    // A set line replaces the whole set; the eight other events the component began with are gone.
    EXPECT_EQ(Comm->MonitorEvents(), TCommEventTypes{evRxChar});
    EXPECT_TRUE(bound);
    EXPECT_TRUE(Fake.Calls().size() == 2);  // the constructor's two events: loading opens nothing
}

// Every member's stored name, in ordinal order: each loads as its own member, and is the
// text stored for it (a declared default is not stored at all).
TEST_F(CommTest, EveryMemberHasItsStoredName) {
    struct Row {
        const char* Property;
        std::vector<const char*> Names;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        unsigned (*Value)(const TComm&);  // the member's ordinal, or a set's bits
        bool IsSet;
        int Default;  // the ordinal not stored; -1: none
    };
    const Row rows[] = {
        {"BaudRate",
         {"br110", "br300", "br600", "br1200", "br2400", "br4800", "br9600", "br14400", "br19200",
          "br38400", "br56000", "br57600", "br115200", "br128000", "br256000"},
         [](const TComm& c) { return static_cast<unsigned>(c.BaudRate()); }, false, 6},
        {"Parity", {"paNone", "paOdd", "paEven", "paMark", "paSpace"},
         [](const TComm& c) { return static_cast<unsigned>(c.Parity()); }, false, 0},
        {"StopBits", {"sb10", "sb15", "sb20"},
         [](const TComm& c) { return static_cast<unsigned>(c.StopBits()); }, false, 0},
        {"DataBits", {"da4", "da5", "da6", "da7", "da8"},
         [](const TComm& c) { return static_cast<unsigned>(c.DataBits()); }, false, 4},
        {"FlowControl", {"fcNone", "fcCTS", "fcDTR", "fcSoftware", "fcDefault"},
         [](const TComm& c) { return static_cast<unsigned>(c.FlowControl()); }, false, 4},
        {"Options", {"coParityCheck", "coDsrSensitivity", "coIgnoreXOff", "coErrorChar", "coNullStrip"},
         [](const TComm& c) { return static_cast<unsigned>(c.Options().ToBits()); }, true, -1},
        {"MonitorEvents",
         {"evBreak", "evCts", "evDsr", "evError", "evRing", "evRlsd", "evRxChar", "evRxFlag",
          "evTxEmpty"},
         [](const TComm& c) { return static_cast<unsigned>(c.MonitorEvents().ToBits()); }, true, -1},
    };
    for (const Row& r : rows) {
        // One component serves all rows, so each load must overwrite what the previous one left
        // behind.
        for (std::size_t i = 0; i < r.Names.size(); ++i) {
            const std::string value = r.IsSet ? "[" + std::string(r.Names[i]) + "]" : r.Names[i];
            const std::string line = std::string(r.Property) + " = " + value;
            SCOPED_TRACE(line);
            ASSERT_NO_THROW(LoadComponentSettings(*Comm, line));
            // The position in Names is the expected ordinal, and for a set the expected bit. For
            // example "[coIgnoreXOff]", at index 2, gives 1 << 2 = 4, while br9600, at index 6,
            // gives 6.
            EXPECT_EQ(r.Value(*Comm), r.IsSet ? 1u << i : i);
            // The added newline makes the value match to its end, so a longer name that starts the
            // same way would not count.
            const bool stored = StoreComponentSettings(*Comm).find(line + "\n") != std::string::npos;
            // br9600 is the BaudRate default, so index 6 must be missing from the text and the
            // other rates present. The set rows use -1, which no index equals, since a set of one
            // member is never the default.
            EXPECT_EQ(stored, static_cast<int>(i) != r.Default);
        }
    }
}

TEST_F(CommTest, BadSettingsAreRefused) {
    // Each text breaks one rule: unknown property, unknown member, missing value, unquoted string,
    // undoubled quote, number out of range, trailing characters, empty set member, set without
    // brackets, character above one byte, and a method the binder refuses.
    const char* cases[] = {
        "Colour = clRed",
        "BaudRate = br12345",
        "BaudRate",
        "DeviceName = Com1",
        "DeviceName = 'it's'",
        "ReadBufSize = 70000",
        "ReadTimeout = 12abc",
        "MonitorEvents = [evRxChar, ]",
        "MonitorEvents = evRxChar",
        "EventChars.EvtChar = 256",
        "OnRxChar = NoSuchMethod",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        // The refusing binder matters only to the OnRxChar text, the one case that names an event.
        EXPECT_THROW(LoadComponentSettings(*Comm, text,
                                           [](TComm&, std::string_view, std::string_view) {
                                               return false;
                                           }),
                     Exception);
    }
}

TEST(Palette, RegisterPutsTCommOnSamples) {
    Register();
    // The second call must not add a second entry, which is why the matches are counted rather
    // than just looked for.
    Register();
    const auto& all = RegisteredComponents();
    auto n = std::count_if(all.begin(), all.end(), [](const TRegisteredComponent& c) {
        return c.Page == "Samples" && c.ClassName == "TComm";
    });
    EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace flashmon::testing
