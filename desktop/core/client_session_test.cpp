// Client sessions against a real server on loopback: trust, connecting by
// password and by token, the token files, offline opening, logging out and
// the mirror pull.
#include "desktop/core/client_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop/core/desktop_testutil.h"

namespace orvalin::desktop {
namespace {

using testutil::key_of;
using testutil::kPassword;
using testutil::kUser;

class ClientSessionFx : public testutil::DesktopServerFx {};

TEST_F(ClientSessionFx, PasswordLoginOpensClientModeAndKeepsTheTokenPrivate) {
  auto info = connect_client();
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->mode, "client");
  EXPECT_EQ(info->user, kUser);
  EXPECT_EQ(info->target, addr());
  EXPECT_EQ(info->local_dir, conn_dir_.string());
  auto tok = token_file(port(), addr(), kUser);
  ASSERT_TRUE(tok);
  struct stat st {};
  ASSERT_EQ(::stat(tok->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(tok->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(tok->filename().string().size(), 32u);
  auto has = client_has_token(port(), addr(), kUser);
  ASSERT_TRUE(has);
  EXPECT_TRUE(*has);
}

}  // namespace
}  // namespace orvalin::desktop
