// A switch for the conduit tests' replacement of the non-throwing operator
// new: while it is on, every allocation that may fail without throwing fails.
// The configuration entries allocate their dialog so.
#pragma once

namespace sormel::test {

void SetNothrowNewFails(bool fail);

}  // namespace sormel::test
