// The web interface as built into the executable: every file comes back
// whole from its brotli form, files under /assets/ carry a content hash in
// their names, and each script its digest.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "platform/app_scheme.hpp"
#include "platform/embedded_assets.hpp"

namespace {

using namespace quibbet::platform;

TEST(EmbeddedAssets, DecompressWholeWithHashedNamesAndScriptDigests) {
    const auto assets = embedded_assets();
    ASSERT_FALSE(assets.empty());
    bool has_index = false;
    const std::regex hashed(R"(/assets/[^/]+-[A-Za-z0-9_-]{8}\.[a-z0-9]+)");
    const std::regex digest(R"('sha256-[A-Za-z0-9+/]{43}=')");
    for (const auto& asset : assets) {
        const std::string path(asset.path);
        has_index |= path == "/index.html";
        EXPECT_LT(asset.compressed.size(), asset.size + 16) << path << " is stored compressed";
        EXPECT_EQ(decompress_asset(asset).size(), asset.size) << path;
        if (path.rfind("/assets/", 0) == 0) {
            EXPECT_TRUE(std::regex_match(path, hashed)) << path;
        }
        const bool script = path.size() > 3 && path.substr(path.size() - 3) == ".js";
        if (script) {
            EXPECT_TRUE(std::regex_match(std::string(asset.digest), digest)) << path << ": " << asset.digest;
        } else {
            EXPECT_TRUE(asset.digest.empty()) << path;
        }
    }
    EXPECT_TRUE(has_index);
}

TEST(EmbeddedAssets, DamagedBytesGiveNothing) {
    const unsigned char junk[] = {0x1b, 0xff, 0x00, 0x12, 0x34};
    EXPECT_TRUE(decompress_asset({"/x.js", "text/javascript", junk, 100, ""}).empty());
}

}  // namespace
