/*
 * Compiles a pattern to a small instruction program and runs it with a backtracking matcher. The
 * compiler class lexes and parses in one pass into a tree of nodes, count() bounds the number of
 * instructions, and the emitter lays them out in one array of that size. The tree dies with the
 * compiler, while the character classes live in the program because instructions point at them.
 * Errors in a pattern travel as compile_error exceptions and end inside sregex_compile, which
 * turns them into a null result and a text. Matching works on bytes up to the terminating zero and
 * reports captures as pointers into the caller's text.
 */
#include "base/qzc/regex/sregex.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/qzc/os/alloc.h"

namespace {

// Classes have fixed room inside the program, so both limits are checked while lexing and reported
// as pattern errors.
constexpr int MAX_CLASSES = 16;
constexpr int MAX_RANGES = 32;
// Stands for "no upper bound". Written counts have to stay below it, so 254 is the largest one
// accepted.
constexpr int REPINF = 255;
// Limits the saved alternatives of one match() call. Past it the call prints a message and reports
// no match.
constexpr int MAX_THREADS = 1000;
// Nested counts multiply; a program past this size is refused rather than
// letting the size computation overflow.
constexpr int64_t MAX_PROGRAM = 1 << 20;

enum opcode : uint8_t {
  I_MATCH, I_JUMP, I_SPLIT, I_PLA, I_NLA, I_ANYNL, I_ANY, I_CHAR, I_CCLASS, I_NCCLASS,
  I_REF, I_BOL, I_EOL, I_WORD, I_NWORD, I_LPAR, I_RPAR,
};

// Each pair is an inclusive first and last character. The pairs may overlap and need no order,
// since the lookup tries them in turn.
struct char_class {
  int count;
  int32_t range[MAX_RANGES][2];
};

// x and y are jump targets within the same array. Which of the other fields counts depends on op:
// n for groups and references, c for a character, cc for a class.
struct instruction {
  opcode op;
  int n;
  int32_t c;
  const char_class *cc;
  instruction *x;
  instruction *y;
};

}  // namespace

struct sregex_prog {
  instruction *start;
  int nsub;
  int32_t flags;
  char_class classes[MAX_CLASSES];
};

namespace {

// Holds only a pointer, which works because each text given to die() is a string literal. Callers
// of sregex_compile can therefore keep the error without freeing it.
struct compile_error {
  const char *text;
};
[[noreturn]] void die(const char *text) { throw compile_error{text}; }

// Token codes lie outside every character value (\uHHHH reaches 0xFFFF).
enum token : int {
  L_EOF = -1,
  L_CHAR = 0x110000, L_CCLASS, L_NCCLASS, L_NC, L_PLA, L_NLA, L_WORD, L_NWORD, L_REF, L_COUNT,
};

enum node_type { P_CAT, P_ALT, P_REP, P_BOL, P_EOL, P_WORD, P_NWORD, P_PAR, P_PLA, P_NLA, P_ANY, P_CHAR,
                 P_CCLASS, P_NCCLASS, P_REF };

// A null node stands for the empty pattern, so count, emit and empty accept null.
struct node {
  node_type type;
  node *x = nullptr, *y = nullptr;
  int n = 0, m = 0, max = 0;  // group number / repetition bounds
  bool lazy = false;
  int32_t c = 0;
  char_class *cc = nullptr;
};

// Escaped characters listed here come back from next_rune as quoted, and it is up to the lexer to
// give them their meaning or take them literally.
constexpr char ESCAPES[] = "BbDdSsWw^$\\.*+?()[]{}|0123456789";

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Folds ASCII letters to upper case and leaves everything else alone.
int canon(int c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }
bool is_word(int c) { return is_alpha(c) || (c >= '0' && c <= '9') || c == '_'; }
bool is_newline(int c) { return c == '\n' || c == '\r'; }

int hex(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  die("invalid escape sequence");
}

int dec(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  die("invalid quantifier");
}

class compiler {
 public:
  compiler(const char *pattern, sregex_prog *prog) : source_(pattern), prog_(prog) {}

  node *parse() {
    next();
    node *n = parse_alt();
    // parse_alt stops at a ')' it did not open, so one left over here has no partner.
    if (lookahead_ == ')') die("unmatched ')'");
    if (lookahead_ != L_EOF) die("syntax error");
    return n;
  }
  int nsub() const { return nsub_; }

 private:
  const char *source_;
  sregex_prog *prog_;
  int ncclass_ = 0;
  // The class lexed last. parse_atom has to store it in a node before next() reads on, as another
  // class would replace it.
  char_class *yycc_ = nullptr;
  // The value belonging to the lookahead token: a character, a group number, or the bounds of a
  // count. It has to be read before next() is called.
  int yychar_ = 0, yymin_ = 0, yymax_ = 0;
  int lookahead_ = 0;
  // Group 0 is the whole match, so numbering starts at 1 and the total includes group 0.
  int nsub_ = 1;
  node *sub_[SREGEX_MAX_SUB] = {};
  // Owns every node, so the links between nodes are plain pointers and an exception in the middle
  // of parsing leaks none of them.
  std::vector<std::unique_ptr<node>> nodes_;

  node *new_node(node_type t) {
    nodes_.push_back(std::make_unique<node>());
    nodes_.back()->type = t;
    return nodes_.back().get();
  }

  // Reads one character into yychar_, resolving escapes; true when it was
  // escaped and keeps a special meaning.
  bool next_rune() {
    if (!*source_) {
      yychar_ = L_EOF;
      return false;
    }
    yychar_ = static_cast<unsigned char>(*source_++);
    if (yychar_ != '\\') return false;
    if (!*source_) die("unterminated escape sequence");
    yychar_ = static_cast<unsigned char>(*source_++);
    switch (yychar_) {
      case 'f': yychar_ = '\f'; return false;
      case 'n': yychar_ = '\n'; return false;
      case 'r': yychar_ = '\r'; return false;
      case 't': yychar_ = '\t'; return false;
      case 'v': yychar_ = '\v'; return false;
      case 'c':
        if (!*source_) die("unterminated escape sequence");
        // Keeps the low five bits: \cJ turns 'J', 74, into 10, a line feed.
        yychar_ = static_cast<unsigned char>(*source_++) & 31;
        break;
      case 'x':
      case 'u': {
        int digits = yychar_ == 'x' ? 2 : 4;
        int v = 0;
        for (int i = 0; i < digits; i++) {
          if (!*source_) die("unterminated escape sequence");
          // Reads exactly two digits for x and four for u: \x41 gives 4 * 16 + 1 = 65, an unquoted
          // 'A'.
          v = v * 16 + hex(static_cast<unsigned char>(*source_++));
        }
        yychar_ = v;
        break;
      }
      default:
        if (std::strchr(ESCAPES, yychar_)) return true;
        // Letters without a meaning as an escape are refused, while escaped punctuation such as \-
        // stands for itself.
        if (is_alpha(yychar_) || yychar_ == '_') die("invalid escape character");
        return false;
    }
    if (yychar_ == 0) {
      // Passing byte 0 on as a quoted '0' keeps it apart from the digit, and the lexers turn it
      // back into 0.
      yychar_ = '0';  // the escape of byte 0
      return true;
    }
    return false;
  }

  void new_class() {
    if (ncclass_ >= MAX_CLASSES) die("too many character classes");
    yycc_ = &prog_->classes[ncclass_++];
    yycc_->count = 0;
  }

  void add_range(int32_t a, int32_t b) {
    if (a > b) die("invalid character class range");
    if (yycc_->count >= MAX_RANGES) die("too many character class ranges");
    yycc_->range[yycc_->count][0] = a;
    yycc_->range[yycc_->count][1] = b;
    yycc_->count++;
  }

  void add_ranges_d() { add_range('0', '9'); }
  // The complement is spelled out up to 0xFFFF because a class is a union of ranges: in [\Da] a
  // negation flag for the whole class could not express it.
  void add_ranges_D() {
    add_range(0, '0' - 1);
    add_range('9' + 1, 0xFFFF);
  }
  void add_ranges_s() {
    add_range(0x9, 0x9);
    add_range(0xA, 0xD);
    add_range(0x20, 0x20);
    add_range(0xA0, 0xA0);
    add_range(0x2028, 0x2029);
    add_range(0xFEFF, 0xFEFF);
  }
  // Fills exactly the gaps between the ranges of add_ranges_s, so a change to one list needs the
  // same change in the other.
  void add_ranges_S() {
    add_range(0, 0x8);
    add_range(0xE, 0x1F);
    add_range(0x21, 0x9F);
    add_range(0xA1, 0x2027);
    add_range(0x202A, 0xFEFE);
    add_range(0xFF00, 0xFFFF);
  }
  void add_ranges_w() {
    add_range('0', '9');
    add_range('A', 'Z');
    add_range('_', '_');
    add_range('a', 'z');
  }
  void add_ranges_W() {
    add_range(0, '0' - 1);
    add_range('9' + 1, 'A' - 1);
    add_range('Z' + 1, '_' - 1);
    add_range('_' + 1, 'a' - 1);
    add_range('z' + 1, 0xFFFF);
  }
  void add_escape_ranges(int c) {
    switch (c) {
      case 'd': add_ranges_d(); break;
      case 'D': add_ranges_D(); break;
      case 's': add_ranges_s(); break;
      case 'S': add_ranges_S(); break;
      case 'w': add_ranges_w(); break;
      case 'W': add_ranges_W(); break;
    }
  }

  int lex_count() {
    // No test for the end of the pattern is needed: the terminating zero is not a digit, so dec()
    // throws before anything past it is read.
    yychar_ = static_cast<unsigned char>(*source_++);
    yymin_ = dec(yychar_);
    yychar_ = static_cast<unsigned char>(*source_++);
    while (yychar_ != ',' && yychar_ != '}') {
      yymin_ = yymin_ * 10 + dec(yychar_);
      yychar_ = static_cast<unsigned char>(*source_++);
      // Checked after each further digit, so the value stays small and cannot overflow the int.
      if (yymin_ >= REPINF) die("numeric overflow");
    }
    if (yychar_ == ',') {
      yychar_ = static_cast<unsigned char>(*source_++);
      if (yychar_ == '}') {
        yymax_ = REPINF;
      } else {
        yymax_ = dec(yychar_);
        yychar_ = static_cast<unsigned char>(*source_++);
        while (yychar_ != '}') {
          yymax_ = yymax_ * 10 + dec(yychar_);
          yychar_ = static_cast<unsigned char>(*source_++);
          if (yymax_ >= REPINF) die("numeric overflow");
        }
      }
    } else {
      // {3} means exactly three, so both bounds are the same.
      yymax_ = yymin_;
    }
    return L_COUNT;
  }

  int lex_class() {
    int type = L_CCLASS;
    new_class();
    bool quoted = next_rune();
    if (!quoted && yychar_ == '^') {
      type = L_NCCLASS;
      quoted = next_rune();
    }
    // A character is held back in save until it is known whether a '-' follows. In [a-d] the 'a'
    // waits, the dash is noted, and 'd' completes one range. In [ad] the 'd' pushes out 'a' as a
    // range of its own and then waits itself.
    bool have_save = false, have_dash = false;
    int save = 0;
    for (;;) {
      if (yychar_ == L_EOF) die("unterminated character class");
      if (!quoted && yychar_ == ']') break;
      if (!quoted && yychar_ == '-') {
        if (have_save) {
          if (have_dash) {
            // The second dash closes the range, as in [+--], which runs from '+' to '-'.
            add_range(save, '-');
            have_save = have_dash = false;
          } else {
            have_dash = true;
          }
        } else {
          save = '-';
          have_save = true;
        }
      } else if (quoted && std::strchr("DSWdsw", yychar_)) {
        // A set such as \d cannot end a range, so in [a-\d] both the 'a' and the dash count as
        // themselves.
        if (have_save) {
          add_range(save, save);
          if (have_dash) add_range('-', '-');
        }
        add_escape_ranges(yychar_);
        have_save = have_dash = false;
      } else {
        if (quoted) {
          // Inside a class \b is a backspace, not a word boundary.
          if (yychar_ == 'b')
            yychar_ = '\b';
          else if (yychar_ == '0')
            yychar_ = 0;
        }
        if (have_save) {
          if (have_dash) {
            add_range(save, yychar_);
            have_save = have_dash = false;
          } else {
            add_range(save, save);
            save = yychar_;
          }
        } else {
          save = yychar_;
          have_save = true;
        }
      }
      quoted = next_rune();
    }
    // Adds what is still held back at the ']': [a-] contains 'a' and '-'.
    if (have_save) {
      add_range(save, save);
      if (have_dash) add_range('-', '-');
    }
    return type;
  }

  int lex() {
    bool quoted = next_rune();
    if (quoted) {
      switch (yychar_) {
        case 'b': return L_WORD;
        case 'B': return L_NWORD;
        case 'd': new_class(); add_ranges_d(); return L_CCLASS;
        case 's': new_class(); add_ranges_s(); return L_CCLASS;
        case 'w': new_class(); add_ranges_w(); return L_CCLASS;
        // Outside brackets the negated forms reuse the positive ranges under a negated token,
        // which takes fewer ranges than the complement.
        case 'D': new_class(); add_ranges_d(); return L_NCCLASS;
        case 'S': new_class(); add_ranges_s(); return L_NCCLASS;
        case 'W': new_class(); add_ranges_w(); return L_NCCLASS;
        case '0': yychar_ = 0; return L_CHAR;
      }
      if (yychar_ >= '0' && yychar_ <= '9') {
        yychar_ -= '0';
        // Takes a second digit whenever there is one, so \12 means group 12 and not group 1
        // followed by '2'.
        if (*source_ >= '0' && *source_ <= '9') yychar_ = yychar_ * 10 + *source_++ - '0';
        return L_REF;
      }
      return L_CHAR;
    }
    switch (yychar_) {
      case L_EOF: case '$': case ')': case '*': case '+': case '.': case '?': case '^': case '|':
        return yychar_;
      case '{': return lex_count();
      case '[': return lex_class();
      case '(':
        // Any other character after "(?" leaves a plain '(' token, and the '?' that follows then
        // fails as a syntax error.
        if (source_[0] == '?') {
          if (source_[1] == ':') { source_ += 2; return L_NC; }
          if (source_[1] == '=') { source_ += 2; return L_PLA; }
          if (source_[1] == '!') { source_ += 2; return L_NLA; }
        }
        return '(';
    }
    return L_CHAR;
  }

  void next() { lookahead_ = lex(); }
  bool accept(int t) {
    if (lookahead_ != t) return false;
    next();
    return true;
  }

  // Tells whether a node can match without using up text. Assertions and lookaheads fall under the
  // default and count as empty.
  static bool empty(const node *n) {
    if (!n) return true;
    switch (n->type) {
      case P_CAT: return empty(n->x) && empty(n->y);
      case P_ALT: return empty(n->x) || empty(n->y);
      case P_REP: return empty(n->x) || n->m == 0;
      case P_PAR: return empty(n->x);
      case P_REF: return empty(n->x);
      case P_ANY: case P_CHAR: case P_CCLASS: case P_NCCLASS: return false;
      default: return true;
    }
  }

  node *new_rep(node *atom, bool lazy, int min, int max) {
    // A body that matches nothing could repeat at the same position for ever, so (a*)* is refused
    // here and the matcher needs no check for progress. Bounded repeats end by themselves.
    if (max == REPINF && empty(atom)) die("infinite loop matching the empty string");
    node *rep = new_node(P_REP);
    rep->lazy = lazy;
    rep->m = min;
    rep->max = max;
    rep->x = atom;
    return rep;
  }

  node *parse_group_body(node_type t) {
    node *n = new_node(t);
    n->x = parse_alt();
    if (!accept(')')) die("unmatched '('");
    return n;
  }

  node *parse_atom() {
    node *atom;
    if (lookahead_ == L_CHAR) {
      atom = new_node(P_CHAR);
      atom->c = yychar_;
      next();
      return atom;
    }
    if (lookahead_ == L_CCLASS || lookahead_ == L_NCCLASS) {
      atom = new_node(lookahead_ == L_CCLASS ? P_CCLASS : P_NCCLASS);
      atom->cc = yycc_;
      next();
      return atom;
    }
    if (lookahead_ == L_REF) {
      // sub_ is filled in only after a group's body has been parsed, so a reference inside its own
      // group, as in (a\1), is refused along with references to later groups.
      if (yychar_ == 0 || yychar_ >= nsub_ || !sub_[yychar_]) die("invalid back-reference");
      atom = new_node(P_REF);
      atom->n = yychar_;
      // Shares the group's body only so that empty() can judge the reference. count() and emit()
      // do not follow this link.
      atom->x = sub_[yychar_]->x;
      next();
      return atom;
    }
    if (accept('.')) return new_node(P_ANY);
    if (accept('(')) {
      atom = new_node(P_PAR);
      if (nsub_ == SREGEX_MAX_SUB) die("too many captures");
      // Numbered before the body is parsed, so groups count by their opening bracket: in ((a)b)
      // the outer one is 1 and the inner one 2.
      atom->n = nsub_++;
      atom->x = parse_alt();
      sub_[atom->n] = atom;
      if (!accept(')')) die("unmatched '('");
      return atom;
    }
    if (accept(L_NC)) {
      atom = parse_alt();
      if (!accept(')')) die("unmatched '('");
      return atom;
    }
    if (accept(L_PLA)) return parse_group_body(P_PLA);
    if (accept(L_NLA)) return parse_group_body(P_NLA);
    die("syntax error");
  }

  node *parse_rep() {
    // Assertions return without looking for a quantifier, so in ^* the star is left over and ends
    // in a syntax error.
    if (accept('^')) return new_node(P_BOL);
    if (accept('$')) return new_node(P_EOL);
    if (accept(L_WORD)) return new_node(P_WORD);
    if (accept(L_NWORD)) return new_node(P_NWORD);
    node *atom = parse_atom();
    if (lookahead_ == L_COUNT) {
      // The bounds are copied before next(), because lexing the following token may overwrite
      // them.
      int min = yymin_, max = yymax_;
      next();
      if (max < min) die("invalid quantifier");
      // A '?' right after a quantifier makes it lazy.
      return new_rep(atom, accept('?'), min, max);
    }
    if (accept('*')) return new_rep(atom, accept('?'), 0, REPINF);
    if (accept('+')) return new_rep(atom, accept('?'), 1, REPINF);
    if (accept('?')) return new_rep(atom, accept('?'), 0, 1);
    return atom;
  }

  bool at_cat_end() const { return lookahead_ == L_EOF || lookahead_ == '|' || lookahead_ == ')'; }

  node *parse_cat() {
    if (at_cat_end()) return nullptr;
    node *head = parse_rep();
    // tail points at the link that holds the last item. Each new item replaces it with a pair, so
    // abc becomes a, (b, c) and source order is kept.
    node **tail = &head;
    while (!at_cat_end()) {
      node *cat = new_node(P_CAT);
      cat->x = *tail;
      cat->y = parse_rep();
      *tail = cat;
      tail = &cat->y;
    }
    return head;
  }

  node *parse_alt() {
    node *alt = parse_cat();
    while (accept('|')) {
      node *x = alt;
      alt = new_node(P_ALT);
      alt->x = x;
      // An empty alternative gives null, so "a|" matches either 'a' or nothing.
      alt->y = parse_cat();
    }
    return alt;
  }
};

// Must not fall below what emit() writes, as the code array is allocated from this number. For
// x{2,4} it gives 4 copies and 2 splits, 6 in all. For x{2,} it gives 5 although only 3 are
// written.
int64_t count(const node *n) {
  if (!n) return 0;
  int64_t c;
  switch (n->type) {
    case P_CAT: c = count(n->x) + count(n->y); break;
    case P_ALT: c = count(n->x) + count(n->y) + 2; break;
    case P_REP:
      if (n->m == n->max)
        c = count(n->x) * n->m;
      else if (n->max < REPINF)
        c = count(n->x) * n->max + (n->max - n->m);
      else
        c = count(n->x) * (n->m + 1) + 2;
      break;
    case P_PAR: case P_PLA: case P_NLA: c = count(n->x) + 2; break;
    default: c = 1;
  }
  // Applied at every node, so each operand is at most 2^20 and the 64-bit products above cannot
  // overflow.
  if (c > MAX_PROGRAM) die("numeric overflow");
  return c;
}

class emitter {
 public:
  explicit emitter(instruction *at, int32_t flags) : end_(at), flags_(flags) {}
  instruction *emit_op(opcode op) {
    *end_ = {};
    end_->op = op;
    return end_++;
  }
  instruction *end() const { return end_; }

  void emit(const node *n) {
    if (!n) return;
    instruction *inst = nullptr, *split, *jump;
    switch (n->type) {
      case P_CAT:
        emit(n->x);
        emit(n->y);
        break;
      case P_ALT:
        split = emit_op(I_SPLIT);
        emit(n->x);
        jump = emit_op(I_JUMP);
        emit(n->y);
        split->x = split + 1;
        split->y = jump + 1;
        jump->x = end_;
        break;
      case P_REP:
        for (int i = 0; i < n->m; ++i) {
          // After the loop this marks the start of the last required copy, which an open-ended
          // repeat loops back to.
          inst = end_;
          emit(n->x);
        }
        if (n->m == n->max) break;
        if (n->max < REPINF) {
          for (int i = n->m; i < n->max; ++i) {
            // Each optional copy has its own split, so x{1,3} becomes x, split, x, split, x.
            // Leaving a copy leads to whatever follows it.
            split = emit_op(I_SPLIT);
            emit(n->x);
            targets(split, split + 1, end_, n->lazy);
          }
        } else if (n->m == 0) {
          split = emit_op(I_SPLIT);
          emit(n->x);
          jump = emit_op(I_JUMP);
          targets(split, split + 1, end_, n->lazy);
          jump->x = split;
        } else {
          split = emit_op(I_SPLIT);
          // x{2,} becomes x, x, split, with the split leading back to the second x.
          targets(split, inst, end_, n->lazy);
        }
        break;
      case P_BOL: emit_op(I_BOL); break;
      case P_EOL: emit_op(I_EOL); break;
      case P_WORD: emit_op(I_WORD); break;
      case P_NWORD: emit_op(I_NWORD); break;
      case P_PAR:
        emit_op(I_LPAR)->n = n->n;
        emit(n->x);
        emit_op(I_RPAR)->n = n->n;
        break;
      case P_PLA:
      case P_NLA:
        split = emit_op(n->type == P_PLA ? I_PLA : I_NLA);
        emit(n->x);
        // The lookahead body gets its own end, at which the nested match() call returns. y leads
        // past it to the rest of the pattern.
        emit_op(I_MATCH);
        split->x = split + 1;
        split->y = end_;
        break;
      case P_ANY: emit_op(I_ANY); break;
      // Folded once here, so the matcher has to fold only the text.
      case P_CHAR: emit_op(I_CHAR)->c = (flags_ & SREGEX_ICASE) ? canon(n->c) : n->c; break;
      case P_CCLASS: emit_op(I_CCLASS)->cc = n->cc; break;
      case P_NCCLASS: emit_op(I_NCCLASS)->cc = n->cc; break;
      case P_REF: emit_op(I_REF)->n = n->n; break;
    }
  }

 private:
  instruction *end_;
  int32_t flags_;

  // Greedy tries the repetition first; lazy tries to leave first.
  static void targets(instruction *split, instruction *again, instruction *leave, bool lazy) {
    split->x = lazy ? leave : again;
    split->y = lazy ? again : leave;
  }
};

bool in_class(const char_class *cc, int c) {
  for (int i = 0; i < cc->count; i++)
    if (c >= cc->range[i][0] && c <= cc->range[i][1]) return true;
  return false;
}

// Tries the character as it is and then in its other case, since the ranges themselves are stored
// unfolded.
bool in_class_canon(const char_class *cc, int c) {
  if (in_class(cc, c)) return true;
  int other = c >= 'a' && c <= 'z' ? c - 32 : c >= 'A' && c <= 'Z' ? c + 32 : c;
  return other != c && in_class(cc, other);
}

struct submatch {
  const char *sp[SREGEX_MAX_SUB];
  const char *ep[SREGEX_MAX_SUB];
};

struct thread {
  const instruction *pc;
  const char *sp;
  submatch sub;
};

bool same_text(const char *a, const char *b, size_t n, bool icase) {
  for (size_t i = 0; i < n; i++) {
    int x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // The text may end before the captured piece does, and this stops the comparison at its
    // terminator.
    if (!x) return false;
    if (icase ? canon(x) != canon(y) : x != y) return false;
  }
  return true;
}

// Runs one path until it fails, then takes up the alternative saved last. The first path to reach
// I_MATCH wins, even if another would match more text. out supplies the starting captures and is
// written only on success.
bool match(const instruction *pc, const char *sp, const char *bol, int32_t flags, submatch *out) {
  // Saved states grow on demand: most matches need only a few.
  std::vector<thread> ready;
  ready.reserve(8);
  ready.push_back({pc, sp, *out});
  // Counts the pending states apart from the vector's size, so used entries stay allocated and are
  // overwritten later.
  int nready = 1;
  submatch sub;
  while (nready > 0) {
    --nready;
    pc = ready[size_t(nready)].pc;
    sp = ready[size_t(nready)].sp;
    sub = ready[size_t(nready)].sub;
    for (;;) {
      int c = static_cast<unsigned char>(*sp);
      bool ok = true;
      switch (pc->op) {
        case I_MATCH:
          *out = sub;
          return true;
        case I_JUMP:
          pc = pc->x;
          continue;
        case I_SPLIT:
          if (nready >= MAX_THREADS) {
            std::fputs("regexec: backtrack overflow!\n", stderr);
            return false;
          }
          // y is saved for later together with the position and captures of this moment, and x is
          // followed now. This order gives greedy and lazy repeats their preference.
          if (size_t(nready) == ready.size())
            ready.push_back({pc->y, sp, sub});
          else
            ready[size_t(nready)] = {pc->y, sp, sub};
          nready++;
          pc = pc->x;
          continue;
        case I_PLA: {
          // A lookahead that holds keeps the captures made inside it but leaves sp where it was.
          // Its own alternatives are gone once it returns, so they are not tried again later.
          submatch inner = sub;
          ok = match(pc->x, sp, bol, flags, &inner);
          if (ok) sub = inner;
          pc = pc->y;
          if (!ok) break;
          continue;
        }
        case I_NLA: {
          // Captures made in a negative lookahead are thrown away, whatever its outcome.
          submatch scratch = sub;
          ok = !match(pc->x, sp, bol, flags, &scratch);
          pc = pc->y;
          if (!ok) break;
          continue;
        }
        case I_ANYNL:
          ok = c != 0;
          // sp can step past the terminator only when ok is false, and then this path is dropped
          // before sp is read again. The same holds for the other single-character steps.
          sp++;
          break;
        case I_ANY:
          ok = c != 0 && !is_newline(c);
          sp++;
          break;
        case I_CHAR:
          ok = c != 0 && ((flags & SREGEX_ICASE) ? canon(c) : c) == pc->c;
          sp++;
          break;
        case I_CCLASS:
        case I_NCCLASS: {
          bool in = (flags & SREGEX_ICASE) ? in_class_canon(pc->cc, c) : in_class(pc->cc, c);
          // The test for zero comes first because a negated class would otherwise accept the end
          // of the text.
          ok = c != 0 && in == (pc->op == I_CCLASS);
          sp++;
          break;
        }
        case I_REF: {
          const char *s = sub.sp[pc->n], *e = sub.ep[pc->n];
          // A group that has not taken part counts as empty, so a reference to it matches without
          // moving on.
          size_t n = s && e && e > s ? size_t(e - s) : 0;
          ok = same_text(sp, s, n, flags & SREGEX_ICASE);
          sp += n;
          break;
        }
        case I_BOL:
          // SREGEX_NOTBOL rules out only the start of the text. With SREGEX_NEWLINE a position
          // after a line break still counts.
          ok = (sp == bol && !(flags & SREGEX_NOTBOL)) ||
               ((flags & SREGEX_NEWLINE) && sp > bol && is_newline(static_cast<unsigned char>(sp[-1])));
          break;
        case I_EOL:
          ok = c == 0 || ((flags & SREGEX_NEWLINE) && is_newline(c));
          break;
        case I_WORD:
        case I_NWORD: {
          // Positions before the text and at its terminator count as non-word, so \b holds at the
          // outer edge of a word there.
          bool boundary = (sp > bol && is_word(static_cast<unsigned char>(sp[-1]))) != is_word(c);
          ok = boundary == (pc->op == I_WORD);
          break;
        }
        case I_LPAR:
          sub.sp[pc->n] = sp;
          break;
        case I_RPAR:
          sub.ep[pc->n] = sp;
          break;
      }
      if (!ok) break;
      // Reached only by steps that go on to the next instruction. Jumps, splits and lookaheads
      // have set pc themselves and use continue.
      pc++;
    }
  }
  return false;
}

}  // namespace

sregex_prog *sregex_compile(const char *pattern, int32_t flags, const char **error) {
  auto *prog = static_cast<sregex_prog *>(small_alloc(sizeof(sregex_prog)));
  if (!prog) {
    if (error) *error = "out of memory";
    return nullptr;
  }
  // The zeroed program has no ranges in its classes and no code yet.
  std::memset(prog, 0, sizeof *prog);
  prog->flags = flags;
  try {
    compiler c(pattern, prog);
    node *tree = c.parse();
    // Search prefix: try here, else step one byte and try again.
    int64_t size = count(tree) + 6;
    // Nothing after this allocation can throw, so the handlers below need to free only the
    // program.
    auto *code = static_cast<instruction *>(small_alloc(sizeof(instruction) * size_t(size)));
    if (!code) die("out of memory");
    emitter e(code, flags);
    instruction *split = e.emit_op(I_SPLIT);
    e.emit_op(I_ANYNL);
    e.emit_op(I_JUMP)->x = split;
    instruction *lpar = e.emit_op(I_LPAR);
    lpar->n = 0;
    // Trying the pattern here comes before skipping a byte, which makes the leftmost match win.
    // For "b" in "ab" the first try fails, ANYNL takes the 'a', and the jump leads back for a
    // second try.
    split->x = lpar;
    split->y = split + 1;
    e.emit(tree);
    e.emit_op(I_RPAR)->n = 0;
    e.emit_op(I_MATCH);
    prog->start = code;
    prog->nsub = c.nsub();
  } catch (const compile_error &err) {
    small_free(prog);
    if (error) *error = err.text;
    return nullptr;
  } catch (const std::bad_alloc &) {
    small_free(prog);
    if (error) *error = "out of memory";
    return nullptr;
  }
  if (error) *error = nullptr;
  return prog;
}

bool sregex_match(const sregex_prog *program, const char *text, sregex_match_result *result, int32_t flags) {
  if (!program || !text) return false;
  submatch sub = {};
  // The compile flags have to be added: literals folded for SREGEX_ICASE match only if the text is
  // folded as well.
  flags |= program->flags;
  try {
    if (!match(program->start, text, text, flags, &sub)) return false;
  } catch (const std::bad_alloc &) {
    return false;
  }
  // Filled in only on success. The pointers refer to the caller's text, so it has to outlive the
  // result, and a group that took no part has null for both.
  if (result) {
    *result = {};
    result->nsub = program->nsub;
    for (int i = 0; i < program->nsub; i++) {
      result->sub[i].start = sub.sp[i];
      result->sub[i].end = sub.ep[i];
    }
  }
  return true;
}

void sregex_free(sregex_prog *program) {
  if (!program) return;
  // The code array is a separate allocation, so it has to go before the program that points to it.
  small_free(program->start);
  small_free(program);
}
