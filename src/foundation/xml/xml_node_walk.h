// The walk of a node tree in document order that every writer of XML text
// from a tree shares, taken in steps: a walk may stop after the end of any
// node and go on later from where it stood. A long document can so be made
// in pieces, with others served between them.
// Foundation layer: the XML tree only.
//
// Going on after a pause. The walk keeps, between its steps, the nodes it
// stands in and their places among their siblings. The nodes are used again
// only when the tree's owner shows that no node of the tree was freed
// meanwhile; otherwise the owner finds the walk's first node again and the
// walk finds its place again from the places (RefindNodeWalk), checking each
// open node's name against the one it had at the pause: the text stays well
// formed, its end tags those of its start tags.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/xml/xml_tree.h"

struct NodeWalk {
  // The nodes whose start is written and whose end is not, outermost first,
  // with their places among their siblings (0 for the first).
  std::vector<const XMLNode*> open;
  std::vector<size_t> openPlaces;
  // The names of the open nodes and of the next node at the last pause
  // (RefindNodeWalk checks them).
  std::vector<std::string> openNames;
  std::string nextName;
  // The node whose start comes next (null: the end of the innermost open
  // node comes next, or the walk is done), and its place.
  const XMLNode* next = nullptr;
  size_t nextPlace = 0;
  // Of the next node, the bytes of its text written so far by a start that
  // writes a long text in pieces (0: its start is not written yet).
  size_t nextTextAt = 0;
  bool started = false;
  bool done = false;
};

// What a start gives when it wrote a piece of its node's long text and
// would write the rest later (walk.nextTextAt says how far it got): the walk
// pauses there and calls it again for the same node when it goes on.
constexpr int kWalkPausedInText = -1;

// Writes the next piece of `text`, from `at` (a character boundary), of
// about `pieceBytes` and ending at a character boundary, escaped as element
// text, moving `at` on; with `check`, the piece must be valid XML text
// (false, nothing written, when it is not). Pieces of a valid text are valid.
bool AppendTextPiece(std::string& out, std::string_view text, size_t& at, size_t pieceBytes, bool check);

// Steps the walk of `first` (with its following siblings when `withSiblings`)
// on from where it stands: start(node, openCount) before a node's children,
// end(node) after them, each giving 0 or a code that stops the walk with it.
// After each end `pause()` is asked: true stops the walk there (the open
// nodes' names are kept for a later RefindNodeWalk) and gives 0 with
// walk.done false. 0 with walk.done true when the whole tree is written.
// The names RefindNodeWalk checks, kept as the walk pauses.
void KeepNamesAtPause(NodeWalk& walk);

template <typename Start, typename End, typename Pause>
int StepNodeWalk(NodeWalk& walk, const XMLNode* first, bool withSiblings, Start&& start, End&& end,
                 Pause&& pause) {
  if (!walk.started) {
    walk.started = true;
    walk.next = first;
    walk.nextPlace = 0;
  }
  while (!walk.done) {
    const XMLNode* ended = nullptr;
    if (const XMLNode* n = walk.next) {
      if (int rc = start(n, walk.open.size()); rc != 0) {
        if (rc != kWalkPausedInText) return rc;
        KeepNamesAtPause(walk);
        return 0;
      }
      if (n->firstChild != nullptr) {
        walk.open.push_back(n);
        walk.openPlaces.push_back(walk.nextPlace);
        walk.next = n->firstChild;
        walk.nextPlace = 0;
        continue;
      }
      ended = n;
      ++walk.nextPlace;
    } else if (!walk.open.empty()) {
      ended = walk.open.back();
      walk.nextPlace = walk.openPlaces.back() + 1;
      walk.open.pop_back();
      walk.openPlaces.pop_back();
    } else {
      walk.done = true;
      break;
    }
    if (int rc = end(ended); rc != 0) return rc;
    walk.next = withSiblings || !walk.open.empty() ? ended->nextSibling : nullptr;
    if (walk.next == nullptr && walk.open.empty()) {
      walk.done = true;
      break;
    }
    if (pause()) {
      KeepNamesAtPause(walk);
      return 0;
    }
  }
  return 0;
}

// The steps of the tree text that GetNodeTreeAsXMLString gives (xml_tree.h),
// for StepNodeWalk: a node's start tag (with its escaped text, and "\r\n"
// when children follow; 2 for a nameless node), and its end tag "</name>\r\n"
// followed by drain(out) (0, or a code that stops the walk).
// With `walk`, a text longer than `pieceBytes` is written in pieces of that
// size (kWalkPausedInText between them).
struct NodeTreeStart {
  std::string& out;
  NodeWalk* walk = nullptr;
  size_t pieceBytes = 0;
  int operator()(const XMLNode* node, size_t openCount) const;
};
void NodeTreeEndTag(std::string& out, const XMLNode* node);
template <typename Drain>
struct NodeTreeEnd {
  std::string& out;
  Drain drain;
  int operator()(const XMLNode* node) {
    NodeTreeEndTag(out, node);
    return drain(out);
  }
};
template <typename Drain>
NodeTreeEnd(std::string&, Drain) -> NodeTreeEnd<Drain>;

// Finds the walk's place again in the tree whose first node is now `first`
// (after nodes were freed meanwhile): each open node by its place among its
// siblings, then the next node by its place, each of which must be there and
// bear the name it had at the pause (a next node may be there when there was
// none: one added after the place); a next node whose text was being written
// must still hold as many bytes. False when the place is gone (a node of
// the walk's path, or one before the next among its siblings, was freed):
// the walk must begin again.
bool RefindNodeWalk(NodeWalk& walk, const XMLNode* first, bool withSiblings);
