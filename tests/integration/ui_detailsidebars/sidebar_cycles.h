#pragma once
// Conversation cycles of the stand-in service's IM role that the screens'
// tests on the real core share.

namespace {

// Conversation 9: a private group administered by the user (Ada).
const char *const ADMIN_CYCLE = R"({"change_sequence": 7, "type": 1, "title": "Team", "description": "Plans",
  "flags": 0, "permitted": 4194303, "members": [
   {"index": 0, "name": "Ada", "flags": 14, "uid": "0a0000001122334455667700beef7f"},
   {"index": 1, "name": "Bob", "flags": 4, "uid": "0b0000001122334455667700beef7f"}],
  "messages": [{"index": 1, "origin": 1, "text": "hello"}, {"index": 2, "origin": 0, "text": "hi"}]})";
// Conversation 10 as a one-to-one conversation with Ben, not a favourite.
const char *const DUOLOGUE_UNFAVOURED = R"({"change_sequence": 5, "type": 0, "title": "Ben Kowalski", "flags": 0,
  "permitted": 4194303, "members": [
   {"index": 0, "name": "Ada", "flags": 12, "uid": "0a0000001122334455667700beef7f"},
   {"index": 1, "name": "Ben Kowalski", "flags": 4, "uid": "010000001122334455667701beef7f",
    "address": "user001@example.org"}],
  "messages": [{"index": 1, "origin": 1, "text": "hi"}, {"index": 2, "origin": 0, "text": "ho"}]})";

}  // namespace
