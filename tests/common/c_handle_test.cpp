#include "common/c_handle.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace vardelin {
namespace {

// A C-style handle whose free function records what it was given; like many C libraries'
// free functions, it would fail on a null pointer.
struct Handle {
  int id = 0;
};
std::vector<int> freed;
int free_handle(Handle* handle) {
  freed.push_back(handle->id);
  return 0;
}
using HandlePtr = CHandle<Handle, free_handle>;

// Each handle is freed once, when its last owner lets go, and never a null or released one.
TEST(CHandleTest, FreesEachOwnedHandleOnceAndNeverNull) {
  freed.clear();
  Handle a{1};
  Handle b{2};
  Handle c{3};
  {
    HandlePtr none;
    HandlePtr first(&a);
    HandlePtr moved = std::move(first);
    HandlePtr replaced(&b);
    replaced.reset(&c);
    EXPECT_EQ(freed, std::vector<int>{2});
    HandlePtr given_up(&a);
    static_cast<void>(given_up.release());
    CFree<free_handle>{}(static_cast<Handle*>(nullptr));
  }
  EXPECT_EQ(freed, (std::vector<int>{2, 3, 1}));
  static_assert(sizeof(HandlePtr) == sizeof(Handle*), "the deleter takes no room");
}

}  // namespace
}  // namespace vardelin
