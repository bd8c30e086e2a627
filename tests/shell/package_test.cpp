// The package information the desktop sees: the desktop entry in the
// resource folder and the bundle's icons rendered into the build's one.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "shell/app_context.hpp"

namespace quibbet {
namespace {

namespace fs = std::filesystem;

// Collects the keys of the [Desktop Entry] group. Each line that starts with a bracket switches
// collecting on or off, so keys of other groups are left out. A file that can't be opened gives an
// empty map.
std::map<std::string, std::string> desktop_entry(const fs::path& file) {
    std::map<std::string, std::string> keys;
    std::ifstream in(file);
    std::string line;
    bool in_entry = false;
    while (std::getline(in, line)) {
        if (line.starts_with("[")) in_entry = line == "[Desktop Entry]";
        const auto equals = line.find('=');
        // Splits at the first equals sign, so a value may contain more of them. Spaces are kept,
        // and a repeated key takes its last value.
        if (in_entry && equals != std::string::npos) keys[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return keys;
}

// Width and height from a PNG's header; {0, 0} when it is no PNG.
std::pair<std::uint32_t, std::uint32_t> png_size(const fs::path& file) {
    // Zeroed so that a missing or short file fails the check for the chunk name below.
    unsigned char head[24] = {};
    std::ifstream(file, std::ios::binary).read(reinterpret_cast<char*>(head), sizeof head);
    // A PNG starts with an 8-byte signature and a 4-byte chunk length, so the first chunk's name
    // is at byte 12.
    if (std::string(reinterpret_cast<char*>(head) + 12, 4) != "IHDR") return {0, 0};
    auto big_endian = [&](int at) {
        return std::uint32_t{head[at]} << 24 | std::uint32_t{head[at + 1]} << 16 | std::uint32_t{head[at + 2]} << 8 |
               head[at + 3];
    };
    // For a 256-pixel edge the four bytes are 0, 0, 1, 0, which gives 1 << 8.
    return {big_endian(16), big_endian(20)};
}

TEST(Package, TheDesktopEntryNamesTheProductItsDescriptionAndIcon) {
    auto entry = desktop_entry(fs::path(QUIBBET_SOURCE_RESOURCES) / "quibbet.desktop");
    EXPECT_EQ(entry["Type"], "Application");
    EXPECT_EQ(entry["Name"], product_name);
    EXPECT_EQ(entry["Comment"], "Quibbet \u2014 a comic script editor");
    EXPECT_EQ(entry["Comment"], product_description);
    EXPECT_EQ(entry["Icon"], "quibbet");
    EXPECT_EQ(entry["Exec"], "quibbet");
}

TEST(Package, TheBundleIconsAreRenderedAtTheirSizes) {
    const std::map<std::string, std::uint32_t> edges = {
        {"icons/32x32.png", 32}, {"icons/128x128.png", 128}, {"icons/128x128@2x.png", 256}};
    for (const char* icon : bundle_icons) {
        // An icon without an expected edge in the map throws here, so a new bundle icon needs its
        // size added above.
        const auto edge = edges.at(icon);
        EXPECT_EQ(png_size(fs::path(QUIBBET_BUILD_RESOURCES) / icon), std::pair(edge, edge)) << icon;
    }
}

}  // namespace
}  // namespace quibbet
