// The images the build makes for the board's tests, and the compact form the console sends
// them in: the two leading characters, one byte per hex digit pair, a carriage return.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace boardsim::test {

using Bytes = std::vector<std::uint8_t>;

inline std::string samplePath(const std::string& name) { return std::string(SAMPLES_DIR) + "/" + name; }

inline Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The lines of samples/<name>.srec, line ends dropped.
inline std::vector<std::string> srecLines(const std::string& name) {
    std::ifstream in(samplePath(name + ".srec"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) {
        while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.pop_back();
        if (!l.empty()) lines.push_back(l);
    }
    return lines;
}

inline Bytes compactLine(const std::string& line) {
    Bytes out(line.begin(), line.begin() + 2);
    for (std::size_t p = 2; p + 1 < line.size(); p += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(line.substr(p, 2), nullptr, 16)));
    out.push_back(0x0D);
    return out;
}

inline Bytes compactImage(const std::vector<std::string>& lines) {
    Bytes out;
    for (const auto& l : lines) {
        const Bytes c = compactLine(l);
        out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}

inline bool has(const std::string& line, const char* word) { return line.find(word) != std::string::npos; }

}  // namespace boardsim::test
