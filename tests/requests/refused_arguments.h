// The arguments of every message and what the server answers when one of its
// strings or blocks is refused: the table the refused-argument wire test
// checks against the real server and the protocol reference's "Refused"
// column is checked against, so that the two cannot part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

// The arguments of every message, in wire order: 'i' an int, 's' a string,
// 'b' a raw block (its size the int before it). Every row of the message
// table has its entry, so that a new message is placed here too.
inline const std::map<int32_t, std::string> kMessageArguments = {
    {6003, ""},        {6004, ""},      {6500, ""},       {6501, "iii"},   {6502, "ii"},    {6503, "sii"},
    {6504, "s"},       {6505, "iib"},   {6506, "s"},      {6507, "s"},     {6508, "s"},     {6606, ""},
    {6607, ""},        {6608, "iii"},   {6609, "ii"},     {6610, "sii"},   {6611, "s"},     {6612, "iib"},
    {6613, "s"},       {6614, ""},      {6615, "s"},      {6616, "ss"},    {6617, "iiss"},  {6618, "s"},
    {6619, "ssss"},    {6620, "iii"},   {6621, "iss"},    {6622, "sssiiii"}, {6623, "ss"},  {6624, "s"},
    {6625, "ss"},      {6626, "s"},     {6627, ""},       {6628, ""},      {6629, "i"},     {6630, "ii"},
    {6631, "iiis"},    {6632, "iiiis"}, {6633, "si"},     {6634, ""},      {6635, "s"},     {6636, "s"},
    {6637, "sss"},     {6639, "ssss"},  {6640, "ss"},     {6641, "ss"},    {6642, "sss"},   {6643, "ss"},
    {6644, ""},        {6645, ""},      {6646, "ss"},     {6647, "sss"},   {6648, ""},      {6649, "s"},
    {6650, "ss"},      {6651, "ss"},    {6652, "ss"},     {6653, "sss"},   {6654, "ss"},    {6655, "s"},
    {6656, "s"},       {6657, "ss"},    {6660, "ss"},     {6661, "sssss"}, {6662, "s"},     {6663, ""},
    {6664, "sssssi"},  {6665, "s"},     {6666, ""},       {6667, "s"},     {6668, "s"},     {6669, "ss"},
    {6670, "sss"},     {6671, "s"},     {6673, "s"},      {6674, "ssssi"}, {6675, "ss"},    {6676, "sss"},
    {6677, ""},        {6678, ""},      {6679, "s"},      {6680, "s"},     {6681, ""},      {6682, "s"},
    {6683, "sss"},     {6684, "sssi"},  {6685, "i"},      {6686, "ss"},    {6687, "ss"},
};

// What follows the header's word 0 when an argument is refused.
struct RefusalAnswer {
  enum Kind {
    kCode,           // the result code, one word
    kAbsentString,   // a reply without a status word: the absent string, its length word 0
    kNothing,        // the message never replies
  };
  Kind kind = kCode;
  int32_t code = 1;  // kCode only
};

// The answer to a refused string or block at `position` of the message's
// arguments. 1 as a rule; the codes some messages give an argument they
// cannot take otherwise.
inline RefusalAnswer RefusalAnswerOf(int32_t messageID, size_t position) {
  switch (messageID) {
    case 6503:  // an absent name
    case 6610:
      return {RefusalAnswer::kCode, 2};
    case 6625:  // the field name is taken as absent
      return {RefusalAnswer::kCode, position == 0 ? 2 : 1};
    case 6626:
      return {RefusalAnswer::kCode, 2};
    case 6618:  // an environment that is not there
      return {RefusalAnswer::kCode, 17};
    case 6684:
      return {RefusalAnswer::kAbsentString, 0};
    case 6662:
      return {RefusalAnswer::kNothing, 0};
    default:
      return {RefusalAnswer::kCode, 1};
  }
}
