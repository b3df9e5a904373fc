// Received bytes in arbitrary pieces through the dialogue's receive handling, with the
// download armed or not. Checked against a model of line assembly and of the prompt table:
//   - no line is longer than the bound, and none holds a line feed;
//   - every byte but CR and LF is in exactly one line (or the line still being assembled),
//     in the order received; a line ends at a CR or when it reaches the bound;
//   - the view and ProcessLine see each line up to its first zero byte;
//   - the bytes written in answer to each line are exactly those its prompts call for: 0x20,
//     'E', 'L', and the image only for "Now" or "Flash" with "rom".
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Dialogue.h"
#include "FuzzDevice.h"

using namespace flashmon;

namespace {

// A tiny image and the bytes it puts on the wire.
const char kImage[] = "S1050000AB12\n";
const std::string kImageWire("S1\x05\x00\x00\xAB\x12\r", 8);

using fuzz::Fail;

struct Shown {
    std::string Full;   // the whole line as assembled, zero bytes included
    std::string Seen;   // what the view was given
    std::size_t WrittenBefore;
    bool Processed;     // handed to ProcessLine (the download was under way)
};

class View : public TDownloadView {
public:
    fuzz::FuzzDevice* Device = nullptr;
    TDownloadDialogue* Dialogue = nullptr;
    std::vector<Shown> Lines;
    void ShowStatus(const char*) override {}
    void ShowLine(const std::string& Line) override {
        Lines.push_back({Dialogue->RxLine(), Line, Device->Written.size(), Dialogue->Downloading});
    }
    void StepProgress() override {}
    void EnableStart(bool) override {}
    void Message(const std::string&) override {}
    void Beep() override {}
};

bool Has(const std::string& Line, const char* Word) { return Line.find(Word) != std::string::npos; }

// The prompt table, written again from its description: what one line makes the dialogue
// send, given the counts before it; updates the counts and the download state.
std::string Answer(const std::string& Line, int& Okay, int& Erase, bool& Downloading) {
    std::string out;
    if (Has(Line, "vmfltot")) out += ' ';
    if (Has(Line, "started")) {
        out += 'E';
        if (++Erase == 4) return out;
    }
    if (Has(Line, "OKAY") && ++Okay == 1) out += 'L';
    if (Has(Line, "error") && Has(Line, "address")) out += 'E';
    if (Has(Line, "Now")) {
        out += kImageWire;
        Okay = 0;
        Downloading = false;
    }
    if (Has(Line, "Flash") && Has(Line, "rom")) {
        out += kImageWire;
        Okay = 0;
        Downloading = false;
    }
    if (Has(Line, "Program") && Has(Line, "complete")) Downloading = false;
    return out;
}

struct Fixture : fuzz::DialogueRig<View> {
    Fixture() {
        TheView.Device = &Device;
        TheView.Dialogue = &Dialogue;
        std::FILE* f = std::fopen(Dialogue.HexFileName.c_str(), "wb");
        if (!f) Fail("cannot write the image");
        std::fwrite(kImage, 1, sizeof kImage - 1, f);
        std::fclose(f);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    static Fixture* fx = new Fixture;
    fuzz::FuzzDevice& device = fx->Device;
    TDownloadDialogue& dialogue = fx->Dialogue;
    dialogue.RxLine().clear();
    device.Incoming.clear();
    device.Written.clear();
    fx->TheView.Lines.clear();
    dialogue.Stop();

    FuzzedDataProvider in(Data, Size);
    std::string received;  // every byte the line delivered, in order
    std::vector<std::size_t> armedAt;  // how many bytes had been taken at each Start
    while (in.remaining_bytes() > 0) {
        const std::uint8_t control = in.ConsumeIntegral<std::uint8_t>();
        if (control & 0x80) {
            armedAt.push_back(received.size() - device.Incoming.size());
            dialogue.Start();
        }
        device.ReadPiece = 1 + in.ConsumeIntegralInRange<std::size_t>(0, 5000);
        const std::string piece =
            in.ConsumeBytesAsString(in.ConsumeIntegralInRange<std::size_t>(0, 9000));
        device.Incoming += piece;
        received += piece;
        // The count the event reported may be short of, or past, what is waiting.
        DWORD count = static_cast<DWORD>(device.Incoming.size());
        if (control & 0x40) count = in.ConsumeIntegralInRange<DWORD>(0, count + 100);
        dialogue.Receive(count);
    }
    while (!device.Incoming.empty()) {
        const std::size_t before = device.Incoming.size();
        dialogue.Receive(static_cast<DWORD>(device.Incoming.size()));
        if (device.Incoming.size() == before) Fail("a receive took nothing from a full queue");
    }

    // The model: the same bytes, assembled and answered by the rules.
    const std::vector<Shown>& lines = fx->TheView.Lines;
    std::string line;
    std::size_t shown = 0, arm = 0;
    int okay = 0, erase = 0;
    bool downloading = false;
    auto endLine = [&] {
        if (shown >= lines.size()) Fail("a completed line was not shown");
        const Shown& got = lines[shown];
        if (got.Full != line) Fail("a line holds other bytes than those received since the last");
        if (got.Seen != std::string(line.c_str())) Fail("the view was not given the line up to its first zero byte");
        if (got.Processed != downloading) Fail("a line was handed on when not downloading, or not when downloading");
        const std::size_t end = shown + 1 < lines.size() ? lines[shown + 1].WrittenBefore : device.Written.size();
        const std::string answer = device.Written.substr(got.WrittenBefore, end - got.WrittenBefore);
        const std::string want = downloading ? Answer(got.Seen, okay, erase, downloading) : std::string();
        if (answer != want) {
            std::fprintf(stderr, "line \"%s\": written %zu bytes, expected %zu\n", got.Seen.c_str(),
                         answer.size(), want.size());
            Fail("the bytes written in answer to a line are not those its prompts call for");
        }
        ++shown;
        line.clear();
    };
    for (std::size_t i = 0; i < received.size(); ++i) {
        while (arm < armedAt.size() && armedAt[arm] == i) {
            ++arm;
            downloading = true;
            okay = erase = 0;
        }
        const char c = received[i];
        if (c == '\n') continue;
        if (c == '\r') {
            endLine();
            continue;
        }
        line += c;
        if (line.size() >= RxLineLimit) endLine();
    }
    if (shown != lines.size()) Fail("more lines were shown than were received");
    if (!lines.empty() && lines.front().WrittenBefore != 0) Fail("bytes were written before any line");
    if (lines.empty() && !device.Written.empty()) Fail("bytes were written with no line");
    if (dialogue.RxLine() != line) Fail("the line being assembled is not the bytes since the last line end");
    for (const Shown& l : lines) {
        if (l.Full.size() > RxLineLimit) Fail("a line is over the bound");
        if (l.Full.find('\n') != std::string::npos) Fail("a line holds a line feed");
    }
    return 0;
}
