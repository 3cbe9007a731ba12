// The page key the bridge script carries: random, written into the script only as hex
// digits, and compared whole.
#include "shell/bridge_script.h"

#include <gtest/gtest.h>

namespace quenvor::desktop {
namespace {

TEST(BridgeScript, CarriesThePageKeyInItsClosureOnly) {
  const std::string key = new_page_key();
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  EXPECT_NE(new_page_key(), key);

  const std::string script = bridge_script(key);
  EXPECT_NE(script.find("const key = '" + key + "';"), std::string::npos);
  EXPECT_EQ(script.find(key, script.find(key) + 1), std::string::npos);  // written once
  // Nothing but HTML documents get the bridge.
  EXPECT_LT(script.find("document.contentType !== 'text/html'"), script.find("const key"));
  // A key that is not hex never reaches the script text.
  const std::string hostile = bridge_script("x'; alert(1); '");
  EXPECT_NE(hostile.find("const key = '';"), std::string::npos);
  EXPECT_EQ(hostile.find("alert(1)"), std::string::npos);
}

TEST(BridgeScript, OnlyTheWholePageKeyCounts) {
  const std::string key = new_page_key();
  EXPECT_TRUE(is_page_key(key, key));
  for (const std::string& offered :
       {std::string(), key.substr(1), key + "0", std::string(64, '0'), key.substr(0, 63) + "x"}) {
    EXPECT_FALSE(is_page_key(key, offered)) << offered;
  }
  EXPECT_FALSE(is_page_key("", ""));  // a view without a key accepts nothing
}

}  // namespace
}  // namespace quenvor::desktop
