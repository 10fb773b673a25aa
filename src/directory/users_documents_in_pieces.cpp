// The users documents made in pieces: the turn between pieces, the three
// builders, and the cut of secrets on a worker.
// Directory layer: calls the users tree and records, the users serializer,
// the per-user settings, the users XML filter, the XML toolkit's walk, the
// socket layer's step aside, the workers, the task's cancel and the log.
#include "directory/users_documents_in_pieces.h"

#include <climits>
#include <new>
#include <string_view>

#include "directory/user_records.h"
#include "directory/user_settings.h"
#include "directory/users_files.h"
#include "directory/users_tree.h"
#include "foundation/log/ring_log.h"
#include "foundation/result_codes.h"
#include "foundation/util/util.h"
#include "foundation/xml/xml_node_walk.h"
#include "platform/socket_io.h"
#include "platform/task_cancel.h"
#include "platform/worker_pool.h"

size_t DocumentInPieces::Bytes() const {
  size_t bytes = 0;
  for (const std::string& piece : pieces) bytes += piece.size();
  return bytes;
}

std::string& DocumentInPieces::Last() {
  if (pieces.empty()) pieces.emplace_back();
  return pieces.back();
}

DocumentInPieces::Mark DocumentInPieces::End() {
  Last();
  return Mark{pieces.size() - 1, pieces.back().size()};
}

void DocumentInPieces::CutBack(const Mark& mark) {
  if (mark.piece >= pieces.size()) return;
  pieces.resize(mark.piece + 1);
  pieces.back().resize(mark.at);
}

namespace {

constexpr const char kAppUsersStart[] = "<USERS>\n";
constexpr const char kAppUsersEnd[] = "</USERS>\n";

// The pieces of one build: when a piece is full, and the turn between two.
class Pieces {
 public:
  Pieces(const DocumentAdmit& admit, DocumentInPieces* doc) : admit_(admit), doc_(doc) {}

  // Asked after each node's end and each user looked at: true when the
  // piece is full.
  bool Full() {
    ++steps_;
    return IsFull();
  }
  bool IsFull() const {
    return (!doc_->pieces.empty() && doc_->pieces.back().size() >= kDocumentPieceBytes) ||
           steps_ >= kDocumentPieceSteps;
  }
  std::function<bool()> FullTest() {
    return [this] { return Full(); };
  }

  // Between two pieces: the growth offered to `admit`, then a step aside.
  // True to go on (Moved then tells whether nodes were freed meanwhile);
  // false when the build ends, *answer then what the builder gives (true:
  // the refusal's code to answer; false: called off, nothing to answer).
  bool Next(bool* answer) {
    if (admit_ && !admit_(doc_->Bytes())) {
      Refuse();
      *answer = true;
      return false;
    }
    if (!StepAsideForOthers()) {
      *answer = false;
      return false;
    }
    // Each piece of text its own string: none is copied into a larger one.
    if (!doc_->pieces.empty() && !doc_->pieces.back().empty()) {
      doc_->pieces.emplace_back();
      doc_->pieces.back().reserve(kDocumentPieceBytes + kDocumentPieceBytes / 8);
    }
    steps_ = 0;
    return true;
  }

  // True once, after a wait in which nodes of the users tree were freed.
  bool Moved() {
    const uint64_t now = UsersTreeRemovals();
    const bool moved = now != removals_;
    removals_ = now;
    return moved;
  }

  // The end of the build: the whole offered to `admit` when the code is 0.
  bool Finish(int code) {
    doc_->code = code;
    if (code != FR_OK) doc_->Clear();
    else if (admit_ && !admit_(doc_->Bytes())) Refuse();
    return true;
  }

  // A place lost once more: false when the build must be given up.
  bool MayBeginAgain(const char* what) {
    if (++restarts_ <= kDocumentRestartsAllowed) return true;
    WriteLog(1, "The %s document lost its place %d times while it was made: answered 1", what, restarts_);
    return false;
  }

 private:
  void Refuse() {
    doc_->refused = true;
    doc_->Clear();
    doc_->code = FR_NO_MEMORY;
  }

  const DocumentAdmit& admit_;
  DocumentInPieces* doc_;
  size_t steps_ = 0;
  uint64_t removals_ = UsersTreeRemovals();
  int restarts_ = 0;
};

// The steps of one user's element, its long texts in pieces.
UserXMLSteps ElementInPieces() {
  UserXMLSteps steps;
  steps.inPieces = true;
  return steps;
}

// The user's settings list as the walk of its element begins from it.
const XMLNode* SettingsListOf(const UserStruct* user) {
  return user->USERDATA != nullptr ? user->USERDATA->firstChild : nullptr;
}

// The index of the first user whose name orders after `name`.
int FirstUserAfter(std::string_view name) {
  int low = 0;
  int high = GetUserCount();
  while (low < high) {
    const int mid = low + (high - low) / 2;
    const UserStruct* user = GetUserByIndex(mid);
    const std::string_view its = user->USERNAME ? std::string_view(*user->USERNAME) : std::string_view();
    if (CompareNoCase(its, name) <= 0) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}



}  // namespace

bool BuildUserXMLInPieces(const char* name, const DocumentAdmit& admit, DocumentInPieces* doc) {
  *doc = DocumentInPieces{};
  Pieces pieces(admit, doc);
  if (IsEmpty(name)) return pieces.Finish(FR_INVALID_PARAMETER);
  const UserRef ref = RefOfUser(FindUser(name));
  if (ref.name.empty()) return pieces.Finish(FR_USER_NOT_FOUND);
  UserXMLSteps steps = ElementInPieces();
  uint64_t stamp = 0;
  const std::function<bool()> full = pieces.FullTest();
  for (;;) {
    const UserStruct* user = FindUserAgain(ref);
    if (user == nullptr) return pieces.Finish(FR_USER_NOT_FOUND);
    // A change of the user saved meanwhile: the element begins again, so
    // that it is of one moment; nodes freed elsewhere: its place is found again.
    const bool moved = pieces.Moved();
    if (steps.headWritten && (UserContentStamp(*user) != stamp ||
                              (moved && !RefindNodeWalk(steps.settings, SettingsListOf(user), true)))) {
      if (!pieces.MayBeginAgain("user")) return pieces.Finish(FR_NO_MEMORY);
      doc->Clear();
      steps = ElementInPieces();
    }
    if (!steps.headWritten) stamp = UserContentStamp(*user);
    const int rc = StepUserXML(user, steps, doc->Last(), full);
    if (rc != FR_OK) return pieces.Finish(rc);
    if (steps.done) return pieces.Finish(FR_OK);
    if (bool answer = false; !pieces.Next(&answer)) return answer;
  }
}

bool BuildUsersXMLForAppInPieces(const char* section, const char* subsection, const DocumentAdmit& admit,
                                 DocumentInPieces* doc) {
  *doc = DocumentInPieces{};
  Pieces pieces(admit, doc);
  if (section == nullptr || subsection == nullptr) return pieces.Finish(FR_USER_NOT_FOUND);
  const std::function<bool()> full = pieces.FullTest();
  std::string lastName;  // the last user looked at
  bool started = false;  // some user was looked at
  UserRef current;       // the user whose element is being written (empty: none)
  UserXMLSteps steps = ElementInPieces();
  uint64_t stamp = 0;    // its content stamp when its element began
  DocumentInPieces::Mark mark;  // where its element begins in the text
  size_t elements = 0;   // whole elements written
  try {
    for (;;) {
      if (current.name.empty()) {
        // The next user, after the last one looked at, that holds the settings.
        const int count = GetUserCount();
        bool pieceFull = false;
        for (int i = started ? FirstUserAfter(lastName) : 0; i < count; ++i) {
          const UserStruct* user = GetUserByIndex(i);
          started = true;
          lastName = user->USERNAME ? *user->USERNAME : std::string();
          if (user->USERNAME && UserHasAppSetting(user->USERNAME->c_str(), section, subsection) != 0) {
            if (doc->Bytes() == 0) doc->Last().append(kAppUsersStart);
            current = RefOfUser(user);
            mark = doc->End();
            pieces.Moved();  // its walk begins now
            break;
          }
          if ((pieceFull = pieces.Full())) break;
        }
        if (current.name.empty() && !pieceFull) break;  // every user looked at
      }
      if (!current.name.empty()) {
        const UserStruct* user = FindUserAgain(current);
        if (user == nullptr) {
          // Gone meanwhile: left out.
          doc->CutBack(mark);
          current = UserRef{};
          steps = ElementInPieces();
          continue;
        }
        const bool moved = pieces.Moved();
        if (steps.headWritten && (UserContentStamp(*user) != stamp ||
                                  (moved && !RefindNodeWalk(steps.settings, SettingsListOf(user), true)))) {
          if (!pieces.MayBeginAgain("application users")) return pieces.Finish(FR_NO_MEMORY);
          doc->CutBack(mark);
          steps = ElementInPieces();
        }
        if (!steps.headWritten) stamp = UserContentStamp(*user);
        const int rc = StepUserXML(user, steps, doc->Last(), full);
        if (rc != FR_OK) return pieces.Finish(rc);
        if (steps.done) {
          ++elements;
          current = UserRef{};
          steps = ElementInPieces();
          if (!pieces.IsFull()) continue;
        }
      }
      if (bool answer = false; !pieces.Next(&answer)) return answer;
    }
    if (elements == 0) return pieces.Finish(FR_USER_NOT_FOUND);
    doc->Last().append(kAppUsersEnd);
  } catch (const std::bad_alloc&) {
    return pieces.Finish(FR_NO_MEMORY);
  }
  return pieces.Finish(FR_OK);
}

bool BuildUserSettingsXMLInPieces(const char* user, const char* section, const char* subsection,
                                  const DocumentAdmit& admit, DocumentInPieces* doc) {
  *doc = DocumentInPieces{};
  Pieces pieces(admit, doc);
  if (IsEmpty(user) || section == nullptr || subsection == nullptr) return pieces.Finish(FR_INVALID_PARAMETER);
  int rc = FR_OK;
  const XMLNode* sub = GetUserSubsectionNode(user, section, subsection, &rc);
  if (sub == nullptr) return pieces.Finish(rc);
  const UserStruct* record = FindUser(user);
  if (record == nullptr) return pieces.Finish(FR_USER_NOT_FOUND);
  const UserRef ref = RefOfUser(record);
  NodeWalk walk;
  uint64_t stamp = UserContentStamp(*record);
  const std::function<bool()> full = pieces.FullTest();
  const auto noDrain = [](std::string&) { return FR_OK; };
  try {
    for (;;) {
      std::string& out = doc->Last();
      const int writeRc = StepNodeWalk(walk, sub, false, NodeTreeStart{out, &walk, kUserTextPieceBytes},
                                       NodeTreeEnd{out, noDrain}, full);
      // A nameless node cannot be written: as a text that cannot be had.
      if (writeRc != FR_OK) return pieces.Finish(FR_NO_MEMORY);
      if (walk.done) return pieces.Finish(FR_OK);
      if (bool answer = false; !pieces.Next(&answer)) return answer;
      const UserStruct* found = FindUserAgain(ref);
      if (found == nullptr) return pieces.Finish(FR_USER_NOT_FOUND);
      const bool changed = UserContentStamp(*found) != stamp;
      if (!pieces.Moved() && !changed) continue;
      sub = GetUserSubsectionNode(ref.name.c_str(), section, subsection, &rc);
      if (sub == nullptr) return pieces.Finish(rc);
      if (changed || !RefindNodeWalk(walk, sub, false)) {
        // Changed meanwhile, or its place is gone: it begins again.
        if (!pieces.MayBeginAgain("settings")) return pieces.Finish(FR_NO_MEMORY);
        doc->Clear();
        walk = NodeWalk{};
        stamp = UserContentStamp(*found);
      }
    }
  } catch (const std::bad_alloc&) {
    WriteLog(1, "GetNodeTreeAsXMLString:Unable to allocate %d bytes for xml buffer",
             doc->Bytes() > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(doc->Bytes()));
    return pieces.Finish(FR_NO_MEMORY);
  }
}

// ---- Secrets ---------------------------------------------------------------------------

namespace {

struct SecretsOfText {
  std::vector<std::string>* pieces = nullptr;
  SecretsDocument kind = SECRETS_USERS;
  UID keepFor = 0;
  SecretsCutFailure failure;
  int code = FR_OK;
};

// On the worker: the pieces joined into one (each given back as it is
// copied), then cut in place.
void RunSecretsOfText(void* data) {
  auto* job = static_cast<SecretsOfText*>(data);
  std::string text;
  try {
    size_t bytes = 0;
    for (const std::string& piece : *job->pieces) bytes += piece.size();
    text.reserve(bytes);
    for (std::string& piece : *job->pieces) {
      text.append(piece);
      std::string().swap(piece);
    }
  } catch (const std::bad_alloc&) {
    job->code = FR_NO_MEMORY;
    return;
  }
  job->code = CutPasswordSecretsOfText(text, job->kind, job->keepFor, &job->failure);
  job->pieces->assign(1, std::move(text));
}

}  // namespace

bool CutSecretsOfDocumentAside(DocumentInPieces* doc, SecretsDocument kind, UID keepFor) {
  if (doc->code != FR_OK) return true;
  SecretsOfText job;
  job.pieces = &doc->pieces;
  job.kind = kind;
  job.keepFor = keepFor;
  if (!RunOnWorker(RunSecretsOfText, &job)) {
    if (RunningTaskCancelled()) return false;
    WriteLog(1, "The users document is not cut for the caller: the workers' queues are full");
    doc->Clear();
    doc->code = FR_NO_MEMORY;
    return true;
  }
  if (job.code == FR_XML_ERROR) LogSecretsCutFailure(job.failure);
  if (job.code != FR_OK) doc->Clear();
  doc->code = job.code;
  return true;
}
