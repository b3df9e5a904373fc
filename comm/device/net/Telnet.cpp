#include "Telnet.h"

namespace flashmon::device::net {

void TelnetDecoder::Feed(const std::uint8_t* bytes, std::size_t count, TelnetSink& sink) {
    std::size_t runStart = 0;  // start of the plain data run in bytes
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t c = bytes[i];
        switch (state_) {
        case State::Data:
            if (c != telnet::kIac) continue;
            if (i > runStart) sink.Data(bytes + runStart, i - runStart);
            state_ = State::Iac;
            break;
        case State::Iac:
            if (c == telnet::kIac) {
                sink.Data(&c, 1);
                state_ = State::Data;
            } else {
                Command(c);
            }
            break;
        case State::Option:
            sink.Negotiation(verb_, c);
            state_ = State::Data;
            break;
        case State::SbOption:
            sbOption_ = c;
            sb_.clear();
            sbOverflow_ = false;
            state_ = State::SbData;
            break;
        case State::SbData:
            if (c == telnet::kIac) {
                state_ = State::SbIac;
            } else {
                KeepSubnegotiationByte(c);
            }
            break;
        case State::SbIac:
            if (c == telnet::kIac) {
                KeepSubnegotiationByte(c);
                state_ = State::SbData;
            } else if (c == telnet::kSe) {
                if (!sbOverflow_) sink.Subnegotiation(sbOption_, sb_);
                sb_.clear();
                state_ = State::Data;
            } else {
                // IAC and any other command inside a subnegotiation: the peer never ended it.
                // What it held is dropped and the command counts as one, so its option byte
                // does not turn into data.
                sb_.clear();
                Command(c);
            }
            break;
        }
        runStart = i + 1;
    }
    if (state_ == State::Data && count > runStart) sink.Data(bytes + runStart, count - runStart);
}

void TelnetDecoder::Command(std::uint8_t c) {
    if (c >= telnet::kWill && c <= telnet::kDont) {
        verb_ = c;
        state_ = State::Option;
    } else if (c == telnet::kSb) {
        state_ = State::SbOption;
    } else {
        state_ = State::Data;  // NOP, GA, DM and the like carry nothing for a serial line
    }
}

void TelnetDecoder::KeepSubnegotiationByte(std::uint8_t c) {
    if (sb_.size() < kMaxSubnegotiation) {
        sb_.push_back(c);
    } else {
        sbOverflow_ = true;  // a doubled IAC past the bound too: never a shortened message
    }
}

void AppendEscaped(Bytes& out, const std::uint8_t* bytes, std::size_t count) {
    out.reserve(out.size() + count);
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(bytes[i]);
        if (bytes[i] == telnet::kIac) out.push_back(telnet::kIac);
    }
}

void AppendNegotiation(Bytes& out, std::uint8_t verb, std::uint8_t option) {
    out.insert(out.end(), {telnet::kIac, verb, option});
}

void AppendSubnegotiation(Bytes& out, std::uint8_t option, const Bytes& payload) {
    out.insert(out.end(), {telnet::kIac, telnet::kSb, option});
    AppendEscaped(out, payload.data(), payload.size());
    out.insert(out.end(), {telnet::kIac, telnet::kSe});
}

void AppendComPort(Bytes& out, std::uint8_t command, const Bytes& value) {
    Bytes payload {command};
    payload.insert(payload.end(), value.begin(), value.end());
    AppendSubnegotiation(out, telnet::kComPort, payload);
}

}  // namespace flashmon::device::net
