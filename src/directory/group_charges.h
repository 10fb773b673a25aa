// What only the groups' own files share: the charges of the groups to the
// holders of shares (the rule is in groups.h, "What holders of shares are
// charged for the groups"). groups.cpp calls these at each change of the
// group array; nothing else includes this header.
// Directory layer: calls the utilities (names folded without regard to case).
#pragma once

#include <cstddef>
#include <string_view>

#include "foundation/uid/node_header.h"

// Makes room to charge a change of the group `name` to `holder` (0: no one,
// nothing to make), before the change: false when there is no memory
// (nothing charged). Room made for a change that then fails charges nothing.
bool MakeRoomForGroupCharge(std::string_view name, UID holder);

// The charges after a change of the group `name` by `holder` that took it
// from `before` to `after` bytes (0 before: it was added): a growth charged
// to the holder, a shrink given back as groups.h tells. Cannot fail once
// MakeRoomForGroupCharge made room for the same group and holder; without
// it, a growth is charged to no one.
void ChargeGroupChange(std::string_view name, UID holder, size_t before, size_t after);

// Every charge on the group `name` given back (it is deleted).
void DropGroupCharges(std::string_view name);

// Every charge on every group given back (the groups replaced or freed whole).
void DropEveryGroupCharge();
