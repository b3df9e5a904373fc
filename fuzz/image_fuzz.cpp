// Arbitrary image files through the dialogue's image reader and transfer encoder, against a
// second, simple reading of the text-mode rules:
//   - every CR is dropped; a Ctrl-Z ends the data;
//   - the data splits into lines after each LF; a line of more than 199 characters, its LF
//     counted, refuses the whole image before anything is sent;
//   - a line's length is the bytes before its first zero byte; an empty one sends nothing;
//   - a line sends its two leading characters as they stand (the LF and the buffer's zero
//     byte when it has fewer), then one byte per hex digit pair up to its LF (a non-digit
//     counts as 0, the zero byte after an odd last digit included), then a CR.
// The wire must match exactly, a refusal must send nothing, and the progress must end at the
// wire's size.
#include <cstdio>
#include <string>

#include "Dialogue.h"
#include "FuzzDevice.h"

using namespace flashmon;

namespace {

using fuzz::Fail;

class View : public TDownloadView {
public:
    std::string LastMessage;
    std::int64_t Sent = -1, Total = -1;
    void ShowStatus(const char*) override {}
    void ShowLine(const std::string&) override {}
    void StepProgress() override {}
    void EnableStart(bool) override {}
    void Message(const std::string& Text) override { LastMessage = Text; }
    void Beep() override {}
    void TransferProgress(std::int64_t S, std::int64_t T) override {
        Sent = S;
        Total = T;
    }
};

int Digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// The wire bytes for File, or false when the image is refused.
bool Model(const std::string& File, std::string& Wire) {
    std::string text;
    for (char c : File) {
        if (c == '\x1a') break;
        if (c != '\r') text += c;
    }
    Wire.clear();
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;  // the LF belongs to the line
        const std::string line = text.substr(start, end - start);
        start = end;
        if (line.size() > 199) return false;
        const std::string z = line.substr(0, line.find('\0'));  // as far as the zero byte
        if (z.empty()) continue;
        const std::string padded = z + std::string(2, '\0');
        Wire += padded[0];
        Wire += padded[1];
        for (std::size_t p = 2; p < z.size() && z[p] != '\n'; p += 2)
            Wire += static_cast<char>(16 * Digit(padded[p]) + Digit(padded[p + 1]));
        Wire += '\r';
    }
    return true;
}

using Fixture = fuzz::DialogueRig<View>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    static Fixture* fx = new Fixture;
    const std::string file(reinterpret_cast<const char*>(Data), Size);
    std::FILE* f = std::fopen(fx->Dialogue.HexFileName.c_str(), "wb");
    if (!f || std::fwrite(file.data(), 1, file.size(), f) != file.size() || std::fclose(f) != 0)
        Fail("cannot write the image file");

    fx->Device.Written.clear();
    fx->TheView = View{};
    fx->Dialogue.Start();
    std::string wire;
    const bool accepted = Model(file, wire);
    const std::string problem = fx->Dialogue.ImageProblem();
    if (accepted != problem.empty()) Fail("the image is judged otherwise than by the rules");
    fx->Dialogue.SendHexFile();
    const std::string& written = fx->Device.Written;
    if (!accepted) {
        if (!written.empty()) Fail("a refused image put bytes on the wire");
        if (fx->TheView.LastMessage != problem) Fail("a refusal's message differs from the check's");
        return 0;
    }
    if (written != wire) Fail("the wire bytes differ from the rules");
    if (fx->TheView.LastMessage != TDownloadDialogue::TransferCompleteText)
        Fail("an accepted image did not end complete");
    if (fx->TheView.Total != static_cast<std::int64_t>(wire.size()) ||
        fx->TheView.Sent != fx->TheView.Total)
        Fail("the progress does not end at the wire's size");
    return 0;
}
