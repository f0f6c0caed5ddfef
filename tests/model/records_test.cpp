// Behaviour of the table records beyond their columns: the server identifier and the boss's
// hook script.
#include <gtest/gtest.h>

#include "modules/config/model/boss.h"
#include "modules/config/model/server.h"

namespace {

TEST(ServerListRecord, GetIDIsTheFrameworkEntrysAndWraps) {
  // The expected texts fit OnlineID * 100000 + Port kept in 32 bits: 1 * 100000 + 8080 gives
  // 108080, while 50000 * 100000 = 5000000000 passes 4294967295 and leaves 5000000000 - 4294967296
  // = 705032704.
  struct Case {
    uint32_t onlineID, port;
    const char* id;
  };
  const Case cases[] = {{1, 8080, "108080"}, {50000, 0, "705032704"}};
  for (const Case& c : cases) {
    model::ServerList s;
    s.OnlineID = c.onlineID;
    s.Port = c.port;
    EXPECT_EQ(s.GetID(), c.id) << c.onlineID << "/" << c.port;
  }
}

TEST(BossConfigRecord, RunsItsOwnScript) {
  model::BossConfig boss;
  model::BossHookActionContext ctx;
  ctx.Round = 3;
  EXPECT_TRUE(boss.RunHookActionScript(&ctx).answer) << "no script: true";

  // With Round at 3 the script's 3 > 5 is false, so this answer differs from the true given
  // without a script.
  boss.Script = "function hookAction(ctx) { ctx.action = 'seen'; return ctx.round > 5 }";
  model::HookAnswer got = boss.RunHookActionScript(&ctx);
  EXPECT_FALSE(got.error) << got.error.Message();
  EXPECT_FALSE(got.answer);
  EXPECT_EQ(ctx.Action, "seen") << "the script worked on the caller's context";

  // The function is never closed, so this false comes with an error, unlike the one before.
  boss.Script = "function hookAction(";
  got = boss.RunHookActionScript(true);
  EXPECT_FALSE(got.answer);
  EXPECT_NE(got.error.Message().find("compile boss script: "), std::string::npos) << got.error.Message();
}

}  // namespace
