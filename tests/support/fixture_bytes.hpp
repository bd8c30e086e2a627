#pragma once
// The bytes of a file of the test's fixture folder (QUIBBET_FIXTURES, set
// by the test's target).
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

inline std::vector<std::uint8_t> fixture_bytes(const std::string& name) {
    std::ifstream in(std::string(QUIBBET_FIXTURES) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
