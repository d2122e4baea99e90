// The bridge program is a whole process of the user's session: the application-instance keys it
// registers are seen by the other processes of the session, so a second copy started beside it
// finds the first.
#include "platform/testing/lifecycle.h"

namespace plat::bridge {
namespace {

struct JoinSession {
  JoinSession() { testing::ShareInstanceKeysWithSession(); }
} joinSession;

}  // namespace
}  // namespace plat::bridge
