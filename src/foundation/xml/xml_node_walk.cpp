// The walk of a node tree in steps: finding a paused walk's place again.
// Foundation layer: the XML tree only.
#include "foundation/xml/xml_node_walk.h"

#include <algorithm>
#include <string_view>

#include "foundation/util/util.h"
#include "foundation/xml/xml_escape.h"

namespace {

// The sibling `place` steps after `node` (null when the list ends first).
const XMLNode* SiblingAt(const XMLNode* node, size_t place) {
  for (; node != nullptr && place > 0; --place) node = node->nextSibling;
  return node;
}

}  // namespace

void KeepNamesAtPause(NodeWalk& walk) {
  walk.openNames.clear();
  for (const XMLNode* n : walk.open) walk.openNames.push_back(n->name);
  if (walk.next != nullptr) walk.nextName = walk.next->name;
}

bool AppendTextPiece(std::string& out, std::string_view text, size_t& at, size_t pieceBytes, bool check) {
  size_t end = std::min(text.size(), at + std::max<size_t>(pieceBytes, 4));
  // A piece ends before a continuation byte's character, never inside it.
  while (end < text.size() && end > at && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  if (end == at) end = std::min(text.size(), at + 4);
  const std::string_view piece(text.data() + at, end - at);
  if (check && !IsValidXmlText(piece)) return false;
  AppendXMLEscaped(out, piece);
  at = end;
  return true;
}

bool RefindNodeWalk(NodeWalk& walk, const XMLNode* first, bool withSiblings) {
  if (!walk.started || walk.done) return true;
  if (walk.openNames.size() != walk.open.size()) return false;
  const XMLNode* list = first;
  for (size_t i = 0; i < walk.open.size(); ++i) {
    // The top level holds the first node alone unless its siblings are walked.
    if (i == 0 && !withSiblings && walk.openPlaces[0] != 0) return false;
    const XMLNode* n = SiblingAt(list, walk.openPlaces[i]);
    if (n == nullptr || n->name != walk.openNames[i]) return false;
    walk.open[i] = n;
    list = n->firstChild;
  }
  const bool hadNext = walk.next != nullptr;
  walk.next = walk.open.empty() && !withSiblings && walk.nextPlace > 0 ? nullptr : SiblingAt(list, walk.nextPlace);
  if (hadNext && (walk.next == nullptr || walk.next->name != walk.nextName)) return false;
  if (walk.nextTextAt != 0 && (!walk.next->value || walk.next->value->size() < walk.nextTextAt)) return false;
  if (walk.next == nullptr && walk.open.empty()) walk.done = true;
  return true;
}
