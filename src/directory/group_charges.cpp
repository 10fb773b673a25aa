// Implementation of the charges of the groups to the holders of shares: by
// group, what each holder is charged for it, and by holder, its charges on
// every group together (the rule: groups.h).
// Directory layer: calls the utilities (names compared without regard to case).
#include "directory/group_charges.h"

#include <algorithm>
#include <map>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "directory/groups.h"
#include "foundation/util/util.h"

namespace {

// One holder's charge on one group.
struct HolderCharge {
  UID holder;
  size_t bytes;
};

// Group names in the groups' own order (without regard to case); a name is
// found without a copy, so no lookup needs memory.
struct NameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return CompareNoCase(a, b) < 0; }
};

// By group: each holder's charge on it, the earliest charged first. A
// charge of 0 is room made for a change (MakeRoomForGroupCharge), or one
// about to be dropped: it counts as none.
using ChargesByGroup = std::map<std::string, std::vector<HolderCharge>, NameLess>;
ChargesByGroup g_byGroup;
// By holder: its charges on every group together.
std::unordered_map<UID, size_t> g_byHolder;

HolderCharge* FindCharge(std::vector<HolderCharge>& charges, UID holder) {
  const auto found = std::find_if(charges.begin(), charges.end(),
                                  [holder](const HolderCharge& c) { return c.holder == holder; });
  return found != charges.end() ? &*found : nullptr;
}

// Moves `bytes` onto the holder's sum (`grow`) or off it; the sum is never
// below 0. The sum's entry exists when room was made for the holder.
void MoveHolderSum(UID holder, size_t bytes, bool grow) {
  const auto sum = g_byHolder.find(holder);
  if (sum == g_byHolder.end()) return;
  sum->second = grow ? sum->second + bytes : sum->second - std::min(sum->second, bytes);
  if (sum->second == 0) g_byHolder.erase(sum);
}

// Gives back up to `bytes` of `charge`; what it gave back.
size_t GiveBack(HolderCharge& charge, size_t bytes) {
  const size_t given = std::min(charge.bytes, bytes);
  charge.bytes -= given;
  MoveHolderSum(charge.holder, given, false);
  return given;
}

// Every charge on the group given back, and the group forgotten.
void DropGroup(ChargesByGroup::iterator group) {
  for (HolderCharge& charge : group->second) GiveBack(charge, charge.bytes);
  g_byGroup.erase(group);
}

}  // namespace

bool MakeRoomForGroupCharge(std::string_view name, UID holder) {
  if (holder == 0) return true;
  try {
    auto group = g_byGroup.find(name);
    if (group == g_byGroup.end()) group = g_byGroup.emplace(std::string(name), std::vector<HolderCharge>()).first;
    if (FindCharge(group->second, holder) == nullptr) group->second.push_back(HolderCharge{holder, 0});
    g_byHolder.try_emplace(holder, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void ChargeGroupChange(std::string_view name, UID holder, size_t before, size_t after) {
  const auto group = g_byGroup.find(name);
  if (group == g_byGroup.end()) return;  // no one charged for it, and no room made
  std::vector<HolderCharge>& charges = group->second;
  HolderCharge* own = holder != 0 ? FindCharge(charges, holder) : nullptr;
  // The holder's charge and sum are there when room was made for them.
  if (after > before && own != nullptr && g_byHolder.count(holder) != 0) {
    own->bytes += after - before;
    MoveHolderSum(holder, after - before, true);
  }
  if (after < before && own != nullptr) GiveBack(*own, before - after);
  // No one stays charged for more than the group holds: what passes it
  // is cut, the earliest charged first.
  size_t charged = 0;
  for (const HolderCharge& charge : charges) charged += charge.bytes;
  for (HolderCharge& charge : charges) {
    if (charged <= after) break;
    charged -= GiveBack(charge, charged - after);
  }
  charges.erase(std::remove_if(charges.begin(), charges.end(), [](const HolderCharge& c) { return c.bytes == 0; }),
                charges.end());
  if (charges.empty()) g_byGroup.erase(group);
}

void DropGroupCharges(std::string_view name) {
  const auto group = g_byGroup.find(name);
  if (group != g_byGroup.end()) DropGroup(group);
}

void DropEveryGroupCharge() {
  g_byGroup.clear();
  g_byHolder.clear();
}

size_t GroupBytesChargedTo(UID holder) {
  const auto sum = g_byHolder.find(holder);
  return sum != g_byHolder.end() ? sum->second : 0;
}
