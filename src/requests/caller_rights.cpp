// The rights checks of the caller's logon slot.
// Requests layer: calls the current logon slot (sessions), the per-user
// settings (directory) and the configuration store's names.
#include "requests/caller_rights.h"

#include "config/config_model.h"
#include "directory/user_records.h"
#include "directory/user_settings.h"
#include "foundation/util/util.h"
#include "sessions/connection_table.h"
#include "sessions/logon_slots.h"

// ---- Rights of the caller ------------------------------------------------------------------

int IsCurrentUserAdmin() {
  const LUS* slot = GetCurrentLogonSlot();
  return slot && (slot->USERLEVEL & kUserLevelAdministrator) ? 1 : 0;
}

int CurrentUserMayConfigure(const char* env, const char* app) {
  if (IsCurrentUserAdmin()) return 1;
  if (IsServerApplication(env, app)) return 0;
  const LUS* slot = GetCurrentLogonSlot();
  if (!slot) return 0;
  const char* section = (slot->USERLEVEL & kUserLevelLiveConfig) ? "Live" : env;
  return GetUserAllowConfiguration(SlotDirectoryUserName(slot), section, app) != 0 ? 1 : 0;
}

bool IsServerApplication(const char* env, const char* app) {
  return env != nullptr && app != nullptr && EqualsNoCase(env, kLiveEnvironmentName) &&
         EqualsNoCase(app, kServerApplicationName);
}

bool IsGuestSlot(const LUS* slot) { return slot && slot->userUID == kGuestSlotUserUID; }
