/*
 * Checks that parseForm keeps pairs in order with repeats and reads a key without '=' as an empty
 * value, and that serializeForm writes every '='.
 */
#include "common/form.hpp"

#include <gtest/gtest.h>

namespace pyxa::form {
namespace {

TEST(Form, ParseKeepsOrderAndRepeats) {
  const FormPairs pairs = parseForm("a=1&a=2&b&c=");
  const FormPairs expected = {{"a", "1"}, {"a", "2"}, {"b", ""}, {"c", ""}};
  EXPECT_EQ(pairs, expected);
  EXPECT_EQ(serializeForm(pairs), "a=1&a=2&b=&c=");
}

}  // namespace
}  // namespace pyxa::form
