// The walk of a node tree taken in steps: a walk paused after every node and
// gone on with gives the text of a walk in one step, to the byte, and a
// walk whose nodes were freed while it was paused finds its place again by
// places and names, or tells that its place is gone.
#include <gtest/gtest.h>

#include <string>

#include "foundation/xml/xml_node_walk.h"
#include "foundation/xml/xml_tree.h"

namespace {

// The tree text of `first` (with its siblings when asked), the walk paused
// after every `every` nodes' ends and gone on with from the same nodes.
std::string WalkInSteps(const XMLNode* first, bool withSiblings, int every) {
  std::string out;
  NodeWalk walk;
  int ends = 0;
  const auto noDrain = [](std::string&) { return 0; };
  int pieces = 0;
  while (!walk.done) {
    EXPECT_EQ(0, StepNodeWalk(walk, first, withSiblings, NodeTreeStart{out}, NodeTreeEnd{out, noDrain},
                              [&] { return ++ends % every == 0; }));
    ++pieces;
  }
  EXPECT_GE(pieces, 1);
  return out;
}

TEST(NodeWalk, AWalkPausedAfterAnyNodeGivesTheTextOfOneStep) {
  const char* const kTrees[] = {
      "<A/>",
      "<A>t</A>",
      "<A><B/><C>c</C></A>",
      "<A x=\"1\"><B><C><D>deep</D></C></B><E/><F><G/><H>h&amp;</H></F></A>",
      "<R><S1><K1>a</K1><K2>b</K2></S1><S2/><S3><K3><L>l</L></K3></S3></R>",
  };
  for (const char* text : kTrees) {
    XMLNodeListPtr tree(ParseXMLStringToNodeTree(text));
    ASSERT_NE(nullptr, tree) << text;
    const std::optional<std::string> whole = GetNodeTreeAsXMLString(tree.get());
    ASSERT_TRUE(whole.has_value());
    for (int every = 1; every <= 4; ++every) {
      EXPECT_EQ(*whole, WalkInSteps(tree.get(), false, every)) << text << " paused every " << every;
      // The root's children as a list with siblings: the children's texts in order.
      std::string children;
      for (const XMLNode* c = tree->firstChild; c != nullptr; c = c->nextSibling) {
        children += GetNodeTreeAsXMLString(c).value_or("?");
      }
      EXPECT_EQ(children, tree->firstChild ? WalkInSteps(tree->firstChild, true, every) : std::string())
          << text << " (children) paused every " << every;
    }
  }
}

// The first child named `name` of `node`.
XMLNode* Child(XMLNode* node, const char* name) {
  for (XMLNode* c = node->firstChild; c != nullptr; c = c->nextSibling) {
    if (c->name == name) return c;
  }
  return nullptr;
}

struct RefindCase {
  const char* what;
  void (*change)(XMLNode* root);  // made while the walk is paused in S2\K2, after K1
  bool found;                      // the place is found again
  const char* rest;                // the text the walk gives from there (when found)
};

TEST(NodeWalk, AWalkFindsItsPlaceAgainAfterNodesWereFreedOrTellsItIsGone) {
  const RefindCase kCases[] = {
      {"nothing changed", [](XMLNode*) {}, true, "<K2>b</K2>\r\n<K3></K3>\r\n</S2>\r\n<S3></S3>\r\n</R>\r\n"},
      {"a node outside the walk's path freed", [](XMLNode* root) { DeleteXMLNode(Child(Child(root, "S1"), "K0")); },
       true, "<K2>b</K2>\r\n<K3></K3>\r\n</S2>\r\n<S3></S3>\r\n</R>\r\n"},
      {"a node added after the place",
       [](XMLNode* root) { AddXMLChildNode(Child(root, "S2"))->name = "K4"; }, true,
       "<K2>b</K2>\r\n<K3></K3>\r\n<K4></K4>\r\n</S2>\r\n<S3></S3>\r\n</R>\r\n"},
      {"a node before the walk's path freed: the places shift",
       [](XMLNode* root) { DeleteXMLNode(Child(root, "S1")); }, false, ""},
      {"a node the walk stands in freed", [](XMLNode* root) { DeleteXMLNode(Child(root, "S2")); }, false, ""},
      {"the next node freed", [](XMLNode* root) { DeleteXMLNode(Child(Child(root, "S2"), "K2")); }, false, ""},
      {"a node already written freed: the next one's place shifts",
       [](XMLNode* root) { DeleteXMLNode(Child(Child(root, "S2"), "K1")); }, false, ""},
  };
  for (const RefindCase& c : kCases) {
    XMLNodeListPtr tree(ParseXMLStringToNodeTree("<R><S1><K0/></S1><S2><K1>a</K1><K2>b</K2><K3/></S2><S3/></R>"));
    ASSERT_NE(nullptr, tree);
    std::string out;
    NodeWalk walk;
    const auto noDrain = [](std::string&) { return 0; };
    // Pauses after the end of K1.
    ASSERT_EQ(0, StepNodeWalk(walk, tree.get(), false, NodeTreeStart{out}, NodeTreeEnd{out, noDrain},
                              [&] { return out.ends_with("</K1>\r\n"); }))
        << c.what;
    ASSERT_FALSE(walk.done) << c.what;
    ASSERT_EQ("<R>\r\n<S1>\r\n<K0></K0>\r\n</S1>\r\n<S2>\r\n<K1>a</K1>\r\n", out) << c.what;
    c.change(tree.get());
    EXPECT_EQ(c.found, RefindNodeWalk(walk, tree.get(), false)) << c.what;
    if (!c.found) continue;
    const size_t mark = out.size();
    while (!walk.done) {
      ASSERT_EQ(0, StepNodeWalk(walk, tree.get(), false, NodeTreeStart{out}, NodeTreeEnd{out, noDrain},
                                [] { return false; }));
    }
    EXPECT_EQ(c.rest, out.substr(mark)) << c.what;
  }
}

}  // namespace
