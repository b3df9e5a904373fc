// The published properties of TComm as a table, the store and load of a component's settings
// in the "Name = value" text of a form's design, and the component palette.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <sstream>
#include <vector>

#include "Comm.h"

namespace flashmon {

namespace {

// ---- Value texts -------------------------------------------------------------------------

bool SameName(std::string_view a, std::string_view b) {
    // The sizes must be compared first: std::equal reads as many characters from b as a holds and
    // would run past a shorter b.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values other than EOF, so characters go through
               // unsigned char first.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The result points into the caller's characters and lives no longer than they do. Text of nothing
// but blanks gives an empty view.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Being noreturn, it can end a function such as ParseMember that has no value left to return.
[[noreturn]] void BadValue(std::string_view Property, std::string_view Value) {
    throw Exception("Invalid value " + std::string(Value) + " for property " +
                    std::string(Property));
}

// An apostrophe inside the text is doubled so that UnquoteString can tell it from the closing one:
// it's becomes 'it''s'. An empty string becomes '', the text StoreComponentSettings looks for when
// it leaves out an empty name.
std::string QuoteString(const std::string& Value) {
    std::string out = "'";
    for (char c : Value) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

std::string UnquoteString(std::string_view Property, std::string_view Text) {
    // The length test rejects a lone apostrophe, which would pass as both first and last character
    // and make the size() - 2 below wrap around.
    if (Text.size() < 2 || Text.front() != '\'' || Text.back() != '\'') BadValue(Property, Text);
    std::string out;
    std::string_view inner = Text.substr(1, Text.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == '\'') {
            // Between the outer quotes an apostrophe counts only as half of a pair. The index then
            // steps to the second half, so the pair adds one character to the result.
            if (i + 1 >= inner.size() || inner[i + 1] != '\'') BadValue(Property, Text);
            ++i;
        }
        out += inner[i];
    }
    return out;
}

// Callers pass the range of the type they cast to, so an out-of-range number is refused instead of
// being cut short by the cast.
long long ParseInteger(std::string_view Property, std::string_view Text, long long Min,
                       long long Max) {
    long long value = 0;
    auto [end, ec] = std::from_chars(Text.data(), Text.data() + Text.size(), value);
    // from_chars stops at the first character it can't use, so the end check is what rejects 12x.
    // Empty text, a leading plus sign and a number too big for long long fail too.
    if (ec != std::errc{} || end != Text.data() + Text.size() || value < Min || value > Max)
        BadValue(Property, Text);
    return value;
}

// Returns the position of the name, which callers cast straight to the enumeration or use as a bit
// number. Names must therefore stand in the order of the enumerators. Case is ignored.
template <std::size_t N>
int ParseMember(std::string_view Property, std::string_view Text, const char* const (&Names)[N]) {
    for (std::size_t i = 0; i < N; ++i)
        if (SameName(Text, Names[i])) return static_cast<int>(i);
    BadValue(Property, Text);
}

// Bit i stands for Names[i], and bits beyond the last name are left out. With kOptions the value 5
// (bits 0 and 2) gives [coParityCheck, coIgnoreXOff].
template <std::size_t N, typename Bits>
std::string SetText(Bits Value, const char* const (&Names)[N]) {
    std::string out = "[";
    for (std::size_t i = 0; i < N; ++i) {
        if (!(Value & (Bits{1} << i))) continue;
        // A length above 1 means a name already follows the bracket.
        if (out.size() > 1) out += ", ";
        out += Names[i];
    }
    return out + "]";
}

// Reverses SetText. Bits comes first because it can't be deduced and callers must name it, while N
// follows from the array. Empty brackets give 0, and a repeated member just sets its bit again.
template <typename Bits, std::size_t N>
Bits ParseSet(std::string_view Property, std::string_view Text, const char* const (&Names)[N]) {
    if (Text.size() < 2 || Text.front() != '[' || Text.back() != ']') BadValue(Property, Text);
    Bits bits = 0;
    std::string_view inner = Trim(Text.substr(1, Text.size() - 2));
    while (!inner.empty()) {
        std::size_t comma = inner.find(',');
        // Without a comma, find gives npos and substr takes all that is left. An empty member, as
        // in two commas in a row, matches no name and is refused by ParseMember.
        std::string_view member = Trim(inner.substr(0, comma));
        bits = static_cast<Bits>(bits | (Bits{1} << ParseMember(Property, member, Names)));
        if (comma == std::string_view::npos) break;
        inner = inner.substr(comma + 1);
        if (Trim(inner).empty()) BadValue(Property, Text);  // a trailing comma
    }
    return bits;
}

// The position is the ordinal of TBaudRate and also indexes kLineRates in CommSettings.cpp, so
// both tables must change together. The order isn't purely ascending: br256000 is 14 and br230400
// is 15.
constexpr const char* kBaudRates[] = {"br110",    "br300",    "br600",   "br1200",  "br2400",
                                      "br4800",   "br9600",   "br14400", "br19200", "br38400",
                                      "br56000",  "br57600",  "br115200", "br128000",
                                      "br256000", "br230400", "br460800", "br921600"};
// Same order as kParityCodes, which is indexed by the same ordinal.
constexpr const char* kParities[] = {"paNone", "paOdd", "paEven", "paMark", "paSpace"};
constexpr const char* kStopBits[] = {"sb10", "sb15", "sb20"};
// Same order as kByteSizes: da8 is at 4, where that table holds 8.
constexpr const char* kDataBits[] = {"da4", "da5", "da6", "da7", "da8"};
constexpr const char* kFlowControls[] = {"fcNone", "fcCTS", "fcDTR", "fcSoftware", "fcDefault"};
// Positions are bit numbers within TCommOptions, so moving a name changes which option a stored
// text switches on. Five names fit the 8-bit type used to parse them.
constexpr const char* kOptions[] = {"coParityCheck", "coDsrSensitivity", "coIgnoreXOff",
                                    "coErrorChar", "coNullStrip"};
// Nine names need a 16-bit type: evTxEmpty is bit 8, value 256.
constexpr const char* kEventTypes[] = {"evBreak", "evCts",    "evDsr",    "evError",  "evRing",
                                       "evRlsd",  "evRxChar", "evRxFlag", "evTxEmpty"};

// ---- The published properties ---------------------------------------------------------

struct TPublishedProperty {
    // Written as it stands and matched without regard to case. A dot, as in EventChars.XOnChar, is
    // simply part of the name.
    const char* Name;
    const char* Type;
    // The value, as text, with which the property is not written; none: always written
    // (a string only when not empty).
    std::optional<std::string> Default;
    // Must produce text that Set accepts, and for a default value exactly the spelling in Default,
    // because the two are compared as strings.
    std::string (*Get)(const TComm&);
    // Name is passed along only so that a rejected value can be reported with its property.
    void (*Set)(TComm&, std::string_view Name, std::string_view Value);
};

// The cast to signed char fixes the sign whatever plain char is on the platform: byte 0xFF is
// stored as -1. ParseChar turns both -1 and 255 back into that byte.
std::string CharText(char c) { return std::to_string(static_cast<int>(static_cast<signed char>(c))); }
char ParseChar(std::string_view Name, std::string_view Value) {
    // Characters are stored as their number; 128..255 are accepted for the upper half.
    return static_cast<char>(ParseInteger(Name, Value, -128, 255));
}

// Built once, on the first call. Its order is the order in which settings are written, and since
// loading follows the order of the text, it also decides the order in which stored settings are
// applied.
const std::vector<TPublishedProperty>& PublishedProperties() {
    static const std::vector<TPublishedProperty> table = {
        {"DeviceName", "string", std::nullopt,
         [](const TComm& c) { return QuoteString(c.DeviceName()); },
         [](TComm& c, std::string_view n, std::string_view v) { c.SetDeviceName(UnquoteString(n, v)); }},
        {"ReadTimeout", "Integer", "1000",
         [](const TComm& c) { return std::to_string(c.ReadTimeout()); },
         [](TComm& c, std::string_view n, std::string_view v) {
             // Negative time-outs are accepted here; only the 32-bit range is checked.
             c.SetReadTimeout(static_cast<std::int32_t>(ParseInteger(n, v, INT32_MIN, INT32_MAX)));
         }},
        {"WriteTimeout", "Integer", "1000",
         [](const TComm& c) { return std::to_string(c.WriteTimeout()); },
         [](TComm& c, std::string_view n, std::string_view v) {
             c.SetWriteTimeout(static_cast<std::int32_t>(ParseInteger(n, v, INT32_MIN, INT32_MAX)));
         }},
        {"ReadBufSize", "Word", "4096",
         [](const TComm& c) { return std::to_string(c.ReadBufSize()); },
         [](TComm& c, std::string_view n, std::string_view v) {
             c.SetReadBufSize(static_cast<std::uint16_t>(ParseInteger(n, v, 0, UINT16_MAX)));
         }},
        {"WriteBufSize", "Word", "2048",
         [](const TComm& c) { return std::to_string(c.WriteBufSize()); },
         [](TComm& c, std::string_view n, std::string_view v) {
             c.SetWriteBufSize(static_cast<std::uint16_t>(ParseInteger(n, v, 0, UINT16_MAX)));
         }},
        {"SuspendTime", "Cardinal", "5",
         [](const TComm& c) { return std::to_string(c.SuspendTime()); },
         [](TComm& c, std::string_view n, std::string_view v) {
             c.SetSuspendTime(static_cast<std::uint32_t>(ParseInteger(n, v, 0, UINT32_MAX)));
         }},
        // Declared default [] although a new component monitors all nine: an empty set is
        // not written, so loading it back gives all nine.
        {"MonitorEvents", "TCommEventTypes", "[]",
         [](const TComm& c) { return SetText(c.MonitorEvents().ToBits(), kEventTypes); },
         [](TComm& c, std::string_view n, std::string_view v) {
             c.SetMonitorEvents(TCommEventTypes::FromBits(ParseSet<std::uint16_t>(n, v, kEventTypes)));
         }},
        {"BaudRate", "TBaudRate", "br9600",
         [](const TComm& c) { return std::string(kBaudRates[static_cast<int>(c.BaudRate())]); },
         [](TComm& c, std::string_view n, std::string_view v) {
             c.SetBaudRate(static_cast<TBaudRate>(ParseMember(n, v, kBaudRates)));
         }},
        // After BaudRate, which drops a custom rate.
        {"CustomBaudRate", "Cardinal", "0",
         [](const TComm& c) { return std::to_string(c.CustomBaudRate()); },
         [](TComm& c, std::string_view n, std::string_view v) {
             // 0 means no custom rate, in which case LineRate falls back to BaudRate.
             c.SetCustomBaudRate(static_cast<std::uint32_t>(ParseInteger(n, v, 0, UINT32_MAX)));
         }},
        {"Parity", "TParity", "paNone",
         [](const TComm& c) { return std::string(kParities[static_cast<int>(c.Parity())]); },
         [](TComm& c, std::string_view n, std::string_view v) {
             c.SetParity(static_cast<TParity>(ParseMember(n, v, kParities)));
         }},
        {"StopBits", "TStopBits", "sb10",
         [](const TComm& c) { return std::string(kStopBits[static_cast<int>(c.StopBits())]); },
         [](TComm& c, std::string_view n, std::string_view v) {
             c.SetStopBits(static_cast<TStopBits>(ParseMember(n, v, kStopBits)));
         }},
        {"DataBits", "TDataBits", "da8",
         [](const TComm& c) { return std::string(kDataBits[static_cast<int>(c.DataBits())]); },
         [](TComm& c, std::string_view n, std::string_view v) {
             c.SetDataBits(static_cast<TDataBits>(ParseMember(n, v, kDataBits)));
         }},
        // EventChars itself is read only; its five characters are stored.
        {"EventChars.XOnChar", "Char", "17",
         [](const TComm& c) { return CharText(c.EventChars()->XOnChar()); },
         [](TComm& c, std::string_view n, std::string_view v) { c.EventChars()->SetXOnChar(ParseChar(n, v)); }},
        {"EventChars.XOffChar", "Char", "19",
         [](const TComm& c) { return CharText(c.EventChars()->XOffChar()); },
         [](TComm& c, std::string_view n, std::string_view v) { c.EventChars()->SetXOffChar(ParseChar(n, v)); }},
        {"EventChars.ErrorChar", "Char", "0",
         [](const TComm& c) { return CharText(c.EventChars()->ErrorChar()); },
         [](TComm& c, std::string_view n, std::string_view v) { c.EventChars()->SetErrorChar(ParseChar(n, v)); }},
        {"EventChars.EofChar", "Char", "0",
         [](const TComm& c) { return CharText(c.EventChars()->EofChar()); },
         [](TComm& c, std::string_view n, std::string_view v) { c.EventChars()->SetEofChar(ParseChar(n, v)); }},
        {"EventChars.EvtChar", "Char", "0",
         [](const TComm& c) { return CharText(c.EventChars()->EvtChar()); },
         [](TComm& c, std::string_view n, std::string_view v) { c.EventChars()->SetEvtChar(ParseChar(n, v)); }},
        {"Options", "TCommOptions", "[]",
         [](const TComm& c) { return SetText(c.Options().ToBits(), kOptions); },
         [](TComm& c, std::string_view n, std::string_view v) {
             c.SetOptions(TCommOptions::FromBits(ParseSet<std::uint8_t>(n, v, kOptions)));
         }},
        {"FlowControl", "TFlowControl", "fcDefault",
         [](const TComm& c) { return std::string(kFlowControls[static_cast<int>(c.FlowControl())]); },
         [](TComm& c, std::string_view n, std::string_view v) {
             c.SetFlowControl(static_cast<TFlowControl>(ParseMember(n, v, kFlowControls)));
         }},
    };
    return table;
}

// The events, in published order; written only when assigned and named by the host.
struct TPublishedEvent {
    const char* Name;
    // Tells whether the host has attached a handler; the handler's name has to come from the
    // HandlerName callback.
    bool (*Assigned)(const TComm&);
};

const TPublishedEvent kEvents[] = {
    {"OnBreak", [](const TComm& c) { return static_cast<bool>(c.OnBreak); }},
    {"OnCts", [](const TComm& c) { return static_cast<bool>(c.OnCts); }},
    {"OnDsr", [](const TComm& c) { return static_cast<bool>(c.OnDsr); }},
    {"OnRing", [](const TComm& c) { return static_cast<bool>(c.OnRing); }},
    {"OnRlsd", [](const TComm& c) { return static_cast<bool>(c.OnRlsd); }},
    {"OnError", [](const TComm& c) { return static_cast<bool>(c.OnError); }},
    {"OnRxChar", [](const TComm& c) { return static_cast<bool>(c.OnRxChar); }},
    {"OnRxFlag", [](const TComm& c) { return static_cast<bool>(c.OnRxFlag); }},
    {"OnTxEmpty", [](const TComm& c) { return static_cast<bool>(c.OnTxEmpty); }},
    {"OnComStatEvent", [](const TComm& c) { return static_cast<bool>(c.OnComStatEvent); }},
    {"OnDeviceLost", [](const TComm& c) { return static_cast<bool>(c.OnDeviceLost); }},
};

}  // namespace

// Writes one line per setting that differs from its default, then the events, in the form
// LoadComponentSettings reads back. ReadTimeout at 1000 is left out, while 2500 gives the line
// ReadTimeout = 2500.
std::string StoreComponentSettings(
    const TComm& Comm, const std::function<std::string(std::string_view EventName)>& HandlerName) {
    std::string out;
    for (const TPublishedProperty& p : PublishedProperties()) {
        std::string value = p.Get(Comm);
        // Only DeviceName has no default, and it is skipped when its quoted text is empty.
        if (p.Default ? value == *p.Default : value == "''") continue;
        out += std::string(p.Name) + " = " + value + "\n";
    }
    // Without a callback no event is written, even if handlers are attached.
    if (HandlerName) {
        for (const TPublishedEvent& e : kEvents) {
            if (!e.Assigned(Comm)) continue;
            std::string method = HandlerName(e.Name);
            // An empty name from the callback leaves that event out.
            if (!method.empty()) out += std::string(e.Name) + " = " + method + "\n";
        }
    }
    return out;
}

// Applies the lines one by one through the ordinary setters. A property the text doesn't mention
// keeps its present value, and nothing is undone when a later line throws. While the port is open,
// the device name, buffer sizes, suspend time and monitored events are dropped without an error,
// and line settings go to the device at once.
void LoadComponentSettings(TComm& Comm, std::string_view Text, const THandlerBinder& Binder) {
    std::istringstream lines{std::string(Text)};
    std::string raw;
    while (std::getline(lines, raw)) {
        // Trimming also removes the carriage return that getline leaves on CRLF text. line, name
        // and value all point into raw, so they must be used before the next getline.
        std::string_view line = Trim(raw);
        if (line.empty()) continue;
        // Only the first equals sign separates, so a value may contain more: DeviceName = 'a=b'
        // keeps a=b.
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) throw Exception("Malformed setting: " + std::string(line));
        std::string_view name = Trim(line.substr(0, eq));
        std::string_view value = Trim(line.substr(eq + 1));

        const auto& table = PublishedProperties();
        auto prop = std::find_if(table.begin(), table.end(),
                                 [&](const TPublishedProperty& p) { return SameName(name, p.Name); });
        if (prop != table.end()) {
            // Passes the table's spelling of the name, so an error message doesn't depend on the
            // case used in the text.
            prop->Set(Comm, prop->Name, value);
            continue;
        }
        // Properties are searched first, so an event that shared a property's name would never be
        // reached.
        auto event = std::find_if(std::begin(kEvents), std::end(kEvents),
                                  [&](const TPublishedEvent& e) { return SameName(name, e.Name); });
        if (event != std::end(kEvents)) {
            // The binder has to connect the named method itself; a missing binder and one that
            // returns false end the load in the same way.
            if (!Binder || !Binder(Comm, event->Name, value))
                throw Exception("Unknown method " + std::string(value) + " for event " +
                                std::string(event->Name));
            continue;
        }
        throw Exception("Unknown property " + std::string(name));
    }
}

// ---- Component palette -------------------------------------------------------------------

namespace {
// A static inside the function is built on first use, so registration also works while other
// global objects are still being initialized.
std::vector<TRegisteredComponent>& Registry() {
    static std::vector<TRegisteredComponent> registry;
    return registry;
}
}  // namespace

// Gives the live list, not a copy: a later registration may move its elements, so iterators must
// not be kept across one.
const std::vector<TRegisteredComponent>& RegisteredComponents() { return Registry(); }

// The pair of page and class is the key. Repeating a pair changes nothing, while the same class on
// another page adds an entry.
void RegisterComponents(const std::string& Page, const std::string& ClassName) {
    for (const TRegisteredComponent& c : Registry())
        if (c.Page == Page && c.ClassName == ClassName) return;
    Registry().push_back({Page, ClassName});
}

// May be called more than once; the duplicate check keeps a single entry.
void Register() { RegisterComponents("Samples", "TComm"); }

}  // namespace flashmon
