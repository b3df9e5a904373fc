/*
 * Translates line settings between text and the port's types, and writes chosen settings to a
 * port. The parsers return nullopt for text they don't accept, so no partly read setting gets out.
 * The formatters go the other way, and ApplyLineChoices touches just the settings that were
 * chosen.
 */
#include "LineFormat.h"

#include <charconv>

namespace flashmon {

std::optional<std::uint32_t> ParseRate(std::string_view Text) {
    std::uint32_t rate = 0;
    // Digits alone pass, so "+9600", "9600 " and "9.6" are refused before the conversion.
    if (Text.empty() || Text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    const auto [end, error] = std::from_chars(Text.data(), Text.data() + Text.size(), rate);
    // 4294967295 is the highest rate that fits; 4294967296 gives a range error. Zero is refused
    // too, while leading zeros are accepted.
    if (error != std::errc() || end != Text.data() + Text.size() || rate == 0) return std::nullopt;
    return rate;
}

std::optional<TFraming> ParseFraming(std::string_view Text) {
    // Both single-character reads and the substr below rely on this length.
    if (Text.size() < 3) return std::nullopt;
    TFraming framing;
    switch (Text[0]) {
        case '5': framing.DataBits = TDataBits::da5; break;
        case '6': framing.DataBits = TDataBits::da6; break;
        case '7': framing.DataBits = TDataBits::da7; break;
        case '8': framing.DataBits = TDataBits::da8; break;
        default: return std::nullopt;
    }
    switch (Text[1]) {
        case 'N': case 'n': framing.Parity = TParity::paNone; break;
        case 'O': case 'o': framing.Parity = TParity::paOdd; break;
        case 'E': case 'e': framing.Parity = TParity::paEven; break;
        case 'M': case 'm': framing.Parity = TParity::paMark; break;
        case 'S': case 's': framing.Parity = TParity::paSpace; break;
        default: return std::nullopt;
    }
    // The whole remainder must match: "8N1.5" gives sb15, but "8N10" is refused.
    const std::string_view stop = Text.substr(2);
    if (stop == "1") framing.StopBits = TStopBits::sb10;
    else if (stop == "1.5") framing.StopBits = TStopBits::sb15;
    else if (stop == "2") framing.StopBits = TStopBits::sb20;
    else return std::nullopt;
    return framing;
}

// Matches exact lower case, unlike the parity letter in ParseFraming, which may be either case.
std::optional<TFlowControl> ParseFlow(std::string_view Text) {
    if (Text == "none") return TFlowControl::fcNone;
    if (Text == "rtscts") return TFlowControl::fcCTS;
    if (Text == "xonxoff") return TFlowControl::fcSoftware;
    return std::nullopt;
}

std::string FramingText(const TFraming& Framing) {
    // The enum values index these tables directly, so each table must keep its enum's order and
    // cover its values. Data bits of value 0 print as 4, which ParseFraming does not accept.
    static constexpr char kBits[] = {'4', '5', '6', '7', '8'};
    static constexpr char kParity[] = {'N', 'O', 'E', 'M', 'S'};
    static constexpr const char* kStop[] = {"1", "1.5", "2"};
    std::string text;
    text += kBits[static_cast<int>(Framing.DataBits)];
    text += kParity[static_cast<int>(Framing.Parity)];
    text += kStop[static_cast<int>(Framing.StopBits)];
    return text;
}

// fcDefault and fcNone both give "none", so the name does not tell them apart. ParseFlow reads
// back the names given here except "dtrdsr".
std::string FlowName(TFlowControl Flow) {
    switch (Flow) {
        case TFlowControl::fcCTS: return "rtscts";
        case TFlowControl::fcSoftware: return "xonxoff";
        case TFlowControl::fcDTR: return "dtrdsr";
        case TFlowControl::fcNone:
        case TFlowControl::fcDefault: break;
    }
    return "none";
}

// Empty without flow control, which lets LineSettingsText leave out the word and its space.
std::string FlowText(TFlowControl Flow) {
    switch (Flow) {
        case TFlowControl::fcCTS: return "RTS/CTS";
        case TFlowControl::fcSoftware: return "XON/XOFF";
        case TFlowControl::fcDTR: return "DTR/DSR";
        case TFlowControl::fcNone:
        case TFlowControl::fcDefault: break;
    }
    return {};
}

TFraming FramingOf(const TComm& Port) { return TFraming{Port.DataBits(), Port.Parity(), Port.StopBits()}; }

// For example "57600 8N1", or "57600 8N1 RTS/CTS" with fcCTS.
std::string LineSettingsText(const TComm& Port) {
    std::string text = std::to_string(Port.LineRate()) + " " + FramingText(FramingOf(Port));
    if (const std::string flow = FlowText(Port.FlowControl()); !flow.empty()) text += " " + flow;
    return text;
}

void ApplyLineChoices(TComm& Port, const TLineChoices& Choices) {
    if (Choices.Rate) Port.SetLineRate(*Choices.Rate);
    // Framing is one choice: its three parts are set together or all left as the port has them.
    if (Choices.Framing) {
        Port.SetDataBits(Choices.Framing->DataBits);
        Port.SetParity(Choices.Framing->Parity);
        Port.SetStopBits(Choices.Framing->StopBits);
    }
    if (Choices.Flow) Port.SetFlowControl(*Choices.Flow);
}

}  // namespace flashmon
