// Terminal prompts of our own, drawn in a plain style on the standard error terminal and
// answered with keys read from the standard input terminal in raw mode: a single-choice list,
// a text line with an editable initial text, a hidden entry and a yes/no key. Each fails with
// "not a terminal" when either side is not a terminal. Texts shown are made safe for the
// terminal first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/secret.hpp"

namespace tarnhollow::cli::prompt {

struct Terminal {
  int in = 0;   // where the keys come from
  int out = 2;  // where the prompt is drawn
};

// Whether `fd` is a terminal.
bool is_terminal(int fd);

// Lets the person pick one of `items` with the arrow keys (or j/k) and Enter. Nothing is
// preselected and the list cannot be left without a choice. Afterwards the list is cleared
// and the prompt line reads "prompt: item". Gives the index of the chosen item.
Result<size_t> select(const Terminal& t, std::string_view prompt,
                      const std::vector<std::string>& items);

// A text line that starts with `initial` already typed and can be edited; an empty answer
// asks again.
Result<std::string> line(const Terminal& t, std::string_view prompt, std::string_view initial);

// A line typed without echo; with `allow_empty` false an empty answer asks again. The answered
// prompt line reads "prompt: [hidden]".
Result<SecretString> hidden(const Terminal& t, std::string_view prompt, bool allow_empty);

// A question answered by one key: y or Y, n or N, Enter for the default; other keys are
// ignored. The answered line reads "prompt yes" or "prompt no".
Result<bool> confirm(const Terminal& t, std::string_view prompt, bool default_yes);

}  // namespace tarnhollow::cli::prompt
