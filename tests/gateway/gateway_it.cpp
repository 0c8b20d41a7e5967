#include <gtest/gtest.h>
TEST(GatewayPlaceholder, Nothing) {}
