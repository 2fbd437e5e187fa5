// The stable text hash matches SipHash-1-3 with zero keys over the text and a closing 0xFF byte.
#include "python/frame/stable_hash.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tryx::python {
namespace {

struct HashCase {
  std::string text;
  std::int64_t hash;
};

class StableHash : public testing::TestWithParam<HashCase> {};

// Reference values of the standard SipHash-1-3 construction (zero keys), text bytes then 0xFF.
TEST_P(StableHash, MatchesReference) { EXPECT_EQ(stable_text_hash(GetParam().text), GetParam().hash); }

INSTANTIATE_TEST_SUITE_P(Texts, StableHash,
                         testing::Values(HashCase{"", 3476900567878811119}, HashCase{"a", 8186225505942432243},
                                         HashCase{"OnMessage", 8043608231441569848},
                                         HashCase{"BeforeLlmCall", 4164364178253638659},
                                         HashCase{"1234567", -5069660037085929404},
                                         HashCase{"12345678", 4669193037608055501},
                                         HashCase{"hello world, this is longer than eight bytes", 7947908239551430887}));

}  // namespace
}  // namespace tryx::python
