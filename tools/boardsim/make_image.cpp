// Writes an image of the given size: a text header, then a counting pattern mixed with a
// simple generator, so misplaced, dropped or repeated bytes all show in a comparison.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_image BYTES FILE\n");
        return 2;
    }
    const unsigned long size = std::strtoul(argv[1], nullptr, 0);
    std::FILE* f = std::fopen(argv[2], "wb");
    if (!f) {
        std::perror(argv[2]);
        return 1;
    }
    const char header[] = "flashmon sample image\n";
    std::uint32_t state = 0x2545F491u;
    for (unsigned long i = 0; i < size; ++i) {
        std::uint8_t b;
        if (i < sizeof header - 1) {
            b = static_cast<std::uint8_t>(header[i]);
        } else {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            b = static_cast<std::uint8_t>((i & 0xFF) ^ (state >> 24));
        }
        if (std::fputc(b, f) == EOF) {
            std::perror(argv[2]);
            return 1;
        }
    }
    return std::fclose(f) == 0 ? 0 : 1;
}
