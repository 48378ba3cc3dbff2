/*
 * Builds tab-completion scripts for five shells from one command tree. The visible commands are
 * flattened into a list of nodes, and one generator per shell writes that list out as script text.
 * The scripts share one scheme: they walk the words before the cursor and track the command
 * reached, the count of its positional arguments and whether the last option still wants a value.
 * That state decides what is offered. A change to the walk has to be made in walk_words for bash
 * and zsh, and again in the fish, elvish and PowerShell generators.
 */
#include "cli/completion.hpp"

#include <vector>

namespace tarnhollow::cli {
namespace {

// One visible command of the tree with the key that the scripts use to name it
// ("tarnhollow__workspace__ls").
struct Node {
  // The elvish and PowerShell scripts rebuild this text at run time by adding '__' and the typed
  // word, so the separator used in flatten has to stay the same as theirs.
  std::string key;
  // Points into the tree given to generate_completion, so a node must not outlive that tree.
  const TreeCommand* command;
};

// Adds the command before its subcommands, so parents come first in the list. A hidden subcommand
// is skipped with everything below it, even children not marked hidden themselves. From the key
// tarnhollow, a visible workspace gets tarnhollow__workspace, and its child ls gets
// tarnhollow__workspace__ls.
void flatten(const TreeCommand& command, const std::string& key, std::vector<Node>& out) {
  out.push_back(Node{key, &command});
  for (const auto& sub : command.subcommands) {
    if (!sub.hidden) flatten(sub, key + "__" + sub.name, out);
  }
}

// The root key is the program name passed in, not the name stored in the tree. The scripts start
// their walk from the same text; if the two differed, no first subcommand would match.
std::vector<Node> nodes_of(const TreeCommand& tree, std::string_view bin_name) {
  std::vector<Node> out;
  flatten(tree, std::string(bin_name), out);
  return out;
}

// Applies the same filter as flatten, and the two have to agree: a name offered here without a
// node would lead a script to a key that has no arm or map entry.
std::vector<const TreeCommand*> visible_subcommands(const TreeCommand& command) {
  std::vector<const TreeCommand*> out;
  for (const auto& sub : command.subcommands) {
    if (!sub.hidden) out.push_back(&sub);
  }
  return out;
}

// The separator is added once the result holds text, so empty words at the front leave none
// behind: "" and "a" give "a".
std::string join(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += sep;
    out += w;
  }
  return out;
}

// Single-quoted words for POSIX shells, fish, PowerShell and elvish.
std::string sh_quote(std::string_view s) {
  // A POSIX single-quoted string cannot contain a quote, so each one closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}
// Inside fish single quotes a backslash escapes a quote or another backslash, so both get one in
// front: it's becomes 'it\'s'.
std::string fish_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}
// Elvish and PowerShell write a quote inside a single-quoted string as two quotes: it's becomes
// 'it''s'.
std::string doubled_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "''";
    else
      out += c;
  }
  return out + "'";
}

// A name in a zsh `_describe` entry, where a colon would end the name.
std::string zsh_name(const std::string& name) {
  // The name a:b becomes a\:b, so the split falls on the colon that the callers put before the
  // help text.
  std::string out;
  for (char c : name) {
    if (c == ':') out += '\\';
    out += c;
  }
  return out;
}

// The first line of a help text, short enough for a completion menu.
std::string summary(const std::string& help) {
  auto nl = help.find('\n');
  // Help without a line break comes back whole. Empty help gives an empty summary, which the
  // PowerShell generator has to replace.
  return nl == std::string::npos ? help : help.substr(0, nl);
}

// Every spelling of an option becomes a word of its own, in the order of the tree.
std::vector<std::string> option_names(const TreeCommand& command) {
  std::vector<std::string> out;
  for (const auto& opt : command.options) {
    for (const auto& n : opt.names) out.push_back(n);
  }
  return out;
}

std::vector<std::string> subcommand_names(const TreeCommand& command) {
  std::vector<std::string> out;
  for (const auto* sub : visible_subcommands(command)) out.push_back(sub->name);
  return out;
}

// ---- bash and zsh ----

// What differs between bash and zsh in the parts of their scripts that walk the typed words
// and pick the arm of a `case`.
struct PosixShell {
  std::string_view arm_open;  // before a pattern: bash writes `pat)`, zsh `(pat)`
  std::string_view words;     // the array of the command line
  std::string_view current;   // the index of the word under the cursor
  std::string_view first;     // the index of the first word after the program
  std::string_view count_up;  // adds one to npos
};

// Bash counts COMP_WORDS from 0 with the program at 0, so the arguments start at 1. Zsh counts
// words from 1, so they start at 2.
constexpr PosixShell kBash{"", "COMP_WORDS", "COMP_CWORD", "1", "npos=$((npos + 1))"};
constexpr PosixShell kZsh{"(", "words", "CURRENT", "2", "(( npos += 1 ))"};

std::string case_arm(const PosixShell& sh, std::string_view indent, const std::string& pattern,
                     const std::string& body) {
  // The pattern is quoted here, so a character such as * in a name matches literally. The body
  // goes in as script code, and the caller must have quoted the values inside it.
  return std::string(indent) + std::string(sh.arm_open) + sh_quote(pattern) + ") " + body + " ;;\n";
}

// The loop over the words before the cursor: it leaves in `cmd` the key of the command reached,
// in `npos` how many arguments it has, and `skip` set when the last word wants a value.
std::string walk_words(const PosixShell& sh, const std::vector<Node>& nodes) {
  const std::string words(sh.words), current(sh.current);
  std::string s;
  // Stops before the word under the cursor, which is still being typed and must not change the
  // state. If the tree has workspace with a child use, then typing tarnhollow workspace use a and
  // a space moves cmd to tarnhollow__workspace__use, with npos at 0 after use and at 1 after a.
  s += "    for (( i = " + std::string(sh.first) + "; i < " + current + "; i++ )); do\n";
  s += "        w=\"${" + words + "[i]}\"\n";
  // The value of an option is passed over before any matching, so a value that equals a subcommand
  // name does not move cmd.
  s += "        if (( skip )); then skip=0; continue; fi\n";
  s += "        case \"${cmd}:${w}\" in\n";
  for (const auto& n : nodes) {
    // Command and word are matched together, so a name counts as a subcommand or option only under
    // the command that declares it.
    for (const auto* sub : visible_subcommands(*n.command)) {
      s += case_arm(sh, "            ", n.key + ":" + sub->name,
                    "cmd=" + sh_quote(n.key + "__" + sub->name) + "; npos=0");
    }
    for (const auto& opt : n.command->options) {
      // An option without a value needs no arm: the last arm sees its leading dash and leaves npos
      // alone.
      if (!opt.takes_value) continue;
      for (const auto& name : opt.names)
        s += case_arm(sh, "            ", n.key + ":" + name, "skip=1");
    }
  }
  // Has to stay last, because case runs the first pattern that matches. A word that starts with a
  // dash is not counted; any other word is one more positional argument.
  s += "            " + std::string(sh.arm_open) + "*) [[ \"${w}\" == -* ]] || " +
       std::string(sh.count_up) + " ;;\n";
  s += "        esac\n";
  s += "    done\n";
  return s;
}

// The arms that complete the value of an option, chosen by the option before the cursor;
// `body` gives the arm's commands, or nothing where the option needs no arm.
template <typename Body>
std::string option_value_arms(const PosixShell& sh, const std::vector<Node>& nodes, Body body) {
  std::string s;
  // Array subscripts are evaluated as arithmetic, so the index name minus 1 gives the previous
  // word. Both callers put this block inside their skip branch, where that word is an option that
  // wants a value.
  s += "        case \"${cmd}:${" + std::string(sh.words) + "[" + std::string(sh.current) +
       "-1]}\" in\n";
  for (const auto& n : nodes) {
    for (const auto& opt : n.command->options) {
      if (!opt.takes_value) continue;
      // Built once per option and used for each of its names, so a short and a long spelling
      // complete alike.
      const std::string commands = body(opt);
      if (commands.empty()) continue;
      for (const auto& name : opt.names)
        s += case_arm(sh, "            ", n.key + ":" + name, commands);
    }
  }
  s += "        esac\n";
  return s;
}

// The arms for the positional arguments with a closed value set, chosen by their index.
template <typename Body>
std::string positional_arms(const PosixShell& sh, std::string_view indent,
                            const std::vector<Node>& nodes, Body body) {
  std::string s;
  s += std::string(indent) + "case \"${cmd}:${npos}\" in\n";
  for (const auto& n : nodes) {
    // The index counts from 0 and is compared with npos, the number of arguments before the
    // cursor. With one argument typed, the arm ending in :1 matches and completes the second.
    // Positions without a value set get no arm, but they still use up their index.
    for (size_t i = 0; i < n.command->positionals.size(); ++i) {
      const auto& p = n.command->positionals[i];
      if (p.values.empty()) continue;
      s += case_arm(sh, std::string(indent) + "    ", n.key + ":" + std::to_string(i), body(p));
    }
  }
  s += std::string(indent) + "esac\n";
  return s;
}

// `values=( 'a' 'b' )` for zsh.
std::string zsh_values(const std::vector<std::string>& values) {
  std::string s = "values=(";
  // An empty list gives "values=( )", which is a valid empty array.
  for (const auto& v : values) s += " " + sh_quote(v);
  return s + " )";
}

std::string bash(const std::vector<Node>& nodes, std::string_view bin) {
  const std::string fn = "_" + std::string(bin);
  std::string s;
  s += "# bash completion for " + std::string(bin) + "\n";
  s += fn + "() {\n";
  s += "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" cmd=" + sh_quote(bin) +
       " w i skip=0 npos=0 words=\"\"\n";
  s += "    COMPREPLY=()\n";
  s += walk_words(kBash, nodes);
  // The word under the cursor is the value of the option before it.
  s += "    if (( skip )); then\n";
  // An option with an open value gets no arm, so words stays empty and the fallbacks named in the
  // complete line take over.
  s += option_value_arms(kBash, nodes, [](const TreeOption& opt) {
    return opt.values.empty() ? std::string() : "words=" + sh_quote(join(opt.values, " "));
  });
  s += "    elif [[ \"${cur}\" == -* ]]; then\n";
  s += "        case \"${cmd}\" in\n";
  // Offers the options listed on the node that was reached; those of its parents are not added.
  for (const auto& n : nodes) {
    s += case_arm(kBash, "            ", n.key,
                  "words=" + sh_quote(join(option_names(*n.command), " ")));
  }
  s += "        esac\n";
  s += "    else\n";
  s += "        case \"${cmd}\" in\n";
  for (const auto& n : nodes) {
    // A command without subcommands gets no arm and leaves words empty for the positional arms
    // that follow.
    auto subs = subcommand_names(*n.command);
    if (!subs.empty())
      s += case_arm(kBash, "            ", n.key, "words=" + sh_quote(join(subs, " ")));
  }
  s += "        esac\n";
  // Appends to words instead of replacing it, so a command with both subcommands and positional
  // values offers both.
  s += positional_arms(kBash, "        ", nodes, [](const TreePositional& p) {
    return "words=\"${words} \"" + sh_quote(join(p.values, " "));
  });
  s += "    fi\n";
  // compgen keeps the words that begin with cur. The test before it skips the call when there is
  // nothing to offer.
  s += "    [[ -n \"${words}\" ]] && COMPREPLY=( $(compgen -W \"${words}\" -- \"${cur}\") )\n";
  s += "    return 0\n";
  s += "}\n";
  // When COMPREPLY ends up empty, these two options let bash try its own completions, file names
  // among them.
  s += "complete -F " + fn + " -o bashdefault -o default " + std::string(bin) + "\n";
  return s;
}

std::string zsh(const std::vector<Node>& nodes, std::string_view bin) {
  const std::string fn = "_" + std::string(bin);
  std::string s;
  s += "#compdef " + std::string(bin) + "\n\n";
  s += fn + "() {\n";
  s += "    local cmd=" + sh_quote(bin) + " w cur=\"${words[CURRENT]}\"\n";
  s += "    integer i skip=0 npos=0\n";
  // Declared as empty arrays, so the length tests at the end of the function skip whichever list
  // no arm has filled.
  s += "    local -a described values\n";
  s += walk_words(kZsh, nodes);
  s += "    if (( skip )); then\n";
  // An open value needs an arm here, unlike in bash: the branch returns right after the case, so
  // _default is what hands the word to the usual zsh completion.
  s += option_value_arms(kZsh, nodes, [](const TreeOption& opt) {
    return opt.values.empty() ? std::string("_default")
                              : zsh_values(opt.values) + "; compadd -a values";
  });
  s += "        return\n";
  s += "    fi\n";
  s += "    if [[ \"${cur}\" == -* ]]; then\n";
  s += "        case \"${cmd}\" in\n";
  for (const auto& n : nodes) {
    // Written without case_arm because the body is an array spread over several lines, with one
    // name:help entry on each.
    s += "            (" + sh_quote(n.key) + ") described=(";
    for (const auto& opt : n.command->options) {
      for (const auto& name : opt.names)
        s += "\n                " + sh_quote(zsh_name(name) + ":" + summary(opt.help));
    }
    s += "\n            ) ;;\n";
  }
  s += "        esac\n";
  s += "        _describe -t options 'option' described\n";
  s += "        return\n";
  s += "    fi\n";
  s += "    case \"${cmd}\" in\n";
  for (const auto& n : nodes) {
    // Fills described but does not show it yet, so the positional values collected next can be
    // offered beside the subcommands.
    auto subs = visible_subcommands(*n.command);
    if (subs.empty()) continue;
    s += "        (" + sh_quote(n.key) + ") described=(";
    for (const auto* sub : subs)
      s += "\n            " + sh_quote(zsh_name(sub->name) + ":" + summary(sub->about));
    s += "\n        ) ;;\n";
  }
  s += "    esac\n";
  s += positional_arms(kZsh, "    ", nodes,
                       [](const TreePositional& p) { return zsh_values(p.values); });
  s += "    (( ${#described} )) && _describe -t commands 'command' described\n";
  s += "    (( ${#values} )) && compadd -a values\n";
  s += "    return 0\n";
  s += "}\n\n";
  // When zsh autoloads the file, its body runs as the function on the first call, so it has to
  // call the function it has just defined. When the file is sourced, it registers the function
  // with compdef instead.
  s += "if [ \"$funcstack[1]\" = \"" + fn + "\" ]; then\n";
  s += "    " + fn + " \"$@\"\n";
  s += "else\n";
  s += "    compdef " + fn + " " + std::string(bin) + "\n";
  s += "fi\n";
  return s;
}

// ---- fish ----

std::string fish(const std::vector<Node>& nodes, std::string_view bin) {
  const std::string b(bin);
  const std::string state_fn = "__fish_" + b + "_state";
  const std::string needs_fn = "__fish_" + b + "_needs";
  std::string s;
  s += "# fish completion for " + b + "\n";
  // Prints the command reached by the words typed so far and how many arguments it has.
  s += "function " + state_fn + "\n";
  // These flags keep to the current process, stop at the cursor and leave out the word being
  // typed, so the loop needs no upper bound as it does in the other shells. The first token is the
  // program, which is why the loop starts at 2.
  s += "    set -l tokens (commandline -opc)\n";
  s += "    set -l cmd " + fish_quote(b) + "\n";
  s += "    set -l skip 0\n";
  s += "    set -l npos 0\n";
  s += "    for w in $tokens[2..-1]\n";
  s += "        if test $skip -eq 1\n";
  s += "            set skip 0\n";
  s += "            continue\n";
  s += "        end\n";
  s += "        switch \"$cmd:$w\"\n";
  for (const auto& n : nodes) {
    for (const auto* sub : visible_subcommands(*n.command)) {
      s += "            case " + fish_quote(n.key + ":" + sub->name) + "\n";
      s += "                set cmd " + fish_quote(n.key + "__" + sub->name) + "\n";
      s += "                set npos 0\n";
    }
    for (const auto& opt : n.command->options) {
      if (!opt.takes_value) continue;
      for (const auto& name : opt.names) {
        s += "            case " + fish_quote(n.key + ":" + name) + "\n";
        s += "                set skip 1\n";
      }
    }
  }
  // fish runs the first case that matches, so the wildcard has to come after the arms for
  // subcommands and options.
  s += "            case '*'\n";
  s += "                if not string match -q -- '-*' $w\n";
  s += "                    set npos (math $npos + 1)\n";
  s += "                end\n";
  s += "        end\n";
  s += "    end\n";
  // The two lines of output become a two-element list in the caller: the command key, then the
  // argument count.
  s += "    echo $cmd\n";
  s += "    echo $npos\n";
  s += "end\n\n";
  s += "function " + needs_fn + "\n";
  s += "    set -l state (" + state_fn + ")\n";
  // The first argument is the command key that must have been reached. The position is compared
  // only if a second argument is given, so options and subcommands are offered at any position.
  s += "    test \"$state[1]\" = \"$argv[1]\"; or return 1\n";
  s += "    if set -q argv[2]\n";
  s += "        test \"$state[2]\" = \"$argv[2]\"; or return 1\n";
  s += "    end\n";
  s += "    return 0\n";
  s += "end\n\n";
  // Erases rules loaded earlier for this program, so that sourcing the script again starts afresh.
  // The next line turns file names off by default.
  s += "complete -c " + b + " -e\n";
  s += "complete -c " + b + " -f\n";
  for (const auto& n : nodes) {
    // fish weighs each complete line on its own, so every rule has to carry the condition; without
    // it the options of one command would show up under all the others.
    const std::string cond = " -n " + fish_quote(needs_fn + " " + n.key);
    for (const auto& opt : n.command->options) {
      std::string line = "complete -c " + b + cond;
      for (const auto& name : opt.names) {
        // fish takes names without their dashes: --json becomes -l 'json' and -h becomes -s 'h'.
        // All spellings go on one line and share one description.
        if (name.rfind("--", 0) == 0)
          line += " -l " + fish_quote(name.substr(2));
        else
          line += " -s " + fish_quote(name.substr(1));
      }
      if (opt.takes_value) {
        // An open value is required with -r, and -F brings file names back for it. A closed set
        // uses -x, which requires a value and keeps file names out.
        if (opt.values.empty())
          line += " -r -F";
        else
          line += " -x -a " + fish_quote(join(opt.values, " "));
      }
      line += " -d " + fish_quote(summary(opt.help));
      s += line + "\n";
    }
    for (const auto* sub : visible_subcommands(*n.command)) {
      s += "complete -c " + b + cond + " -a " + fish_quote(sub->name) + " -d " +
           fish_quote(summary(sub->about)) + "\n";
    }
    // The position goes in as the second argument of the condition, so these values appear only
    // when exactly that many arguments come before the cursor.
    for (size_t i = 0; i < n.command->positionals.size(); ++i) {
      const auto& p = n.command->positionals[i];
      if (p.values.empty()) continue;
      s += "complete -c " + b + " -n " +
           fish_quote(needs_fn + " " + n.key + " " + std::to_string(i)) + " -a " +
           fish_quote(join(p.values, " ")) + "\n";
    }
  }
  return s;
}

// ---- elvish ----

std::string elvish(const std::vector<Node>& nodes, std::string_view bin) {
  const std::string b(bin);
  std::string s;
  s += "use builtin\n";
  s += "use str\n\n";
  s += "set edit:completion:arg-completer[" + b + "] = {|@words|\n";
  s += "    fn cand {|text desc|\n";
  s += "        edit:complex-candidate $text &display=$text'  '$desc\n";
  s += "    }\n";
  s += "    var subcommands = [\n";
  // A command without subcommands still gets an entry with an empty list, because looking up a
  // missing key in an elvish map raises an exception. The map of value options below follows the
  // same rule.
  for (const auto& n : nodes) {
    s += "        &" + doubled_quote(n.key) + "= [";
    for (const auto* sub : visible_subcommands(*n.command)) s += " " + doubled_quote(sub->name);
    s += " ]\n";
  }
  s += "    ]\n";
  s += "    var value-options = [\n";
  for (const auto& n : nodes) {
    s += "        &" + doubled_quote(n.key) + "= [";
    for (const auto& opt : n.command->options) {
      if (!opt.takes_value) continue;
      for (const auto& name : opt.names) s += " " + doubled_quote(name);
    }
    s += " ]\n";
  }
  s += "    ]\n";
  s += "    var command = " + doubled_quote(b) + "\n";
  s += "    var skip = $false\n";
  s += "    var npos = 0\n";
  // The last word is the one being completed. The slice in the loop ends before this index, so
  // that word does not change the state.
  s += "    var last = (- (count $words) 1)\n";
  s += "    for word $words[1..$last] {\n";
  s += "        if $skip {\n";
  s += "            set skip = $false\n";
  s += "        } elif (has-value $subcommands[$command] $word) {\n";
  // Strings written side by side are joined, so this yields the next node key: tarnhollow and
  // workspace give tarnhollow__workspace.
  s += "            set command = $command'__'$word\n";
  s += "            set npos = 0\n";
  s += "        } elif (has-value $value-options[$command] $word) {\n";
  s += "            set skip = $true\n";
  s += "        } elif (not (str:has-prefix $word '-')) {\n";
  s += "            set npos = (+ $npos 1)\n";
  s += "        }\n";
  s += "    }\n";
  s += "    var cur = $words[$last]\n";
  s += "    if $skip {\n";
  // skip is still set only when the word just before the cursor was an option that wants a value,
  // so that word is the option to look up.
  s += "        var option = $words[(- $last 1)]\n";
  for (const auto& n : nodes) {
    for (const auto& opt : n.command->options) {
      if (!opt.takes_value || opt.values.empty()) continue;
      for (const auto& name : opt.names) {
        // Tests command and option together, since two commands may give the same option name
        // different values.
        s += "        if (and (eq $command " + doubled_quote(n.key) + ") (eq $option " +
             doubled_quote(name) + ")) {\n";
        for (const auto& v : opt.values) s += "            put " + doubled_quote(v) + "\n";
        s += "        }\n";
      }
    }
  }
  s += "    } elif (str:has-prefix $cur '-') {\n";
  for (const auto& n : nodes) {
    s += "        if (eq $command " + doubled_quote(n.key) + ") {\n";
    for (const auto& opt : n.command->options) {
      for (const auto& name : opt.names)
        s += "            cand " + doubled_quote(name) + " " + doubled_quote(summary(opt.help)) +
             "\n";
    }
    s += "        }\n";
  }
  s += "    } else {\n";
  for (const auto& n : nodes) {
    auto subs = visible_subcommands(*n.command);
    bool has_values = false;
    for (const auto& p : n.command->positionals) has_values = has_values || !p.values.empty();
    // Leaves out a command that has neither subcommands nor closed positional values, as its block
    // would be empty.
    if (subs.empty() && !has_values) continue;
    s += "        if (eq $command " + doubled_quote(n.key) + ") {\n";
    for (const auto* sub : subs)
      s += "            cand " + doubled_quote(sub->name) + " " +
           doubled_quote(summary(sub->about)) + "\n";
    for (size_t i = 0; i < n.command->positionals.size(); ++i) {
      const auto& p = n.command->positionals[i];
      if (p.values.empty()) continue;
      // npos starts as the string 0 and turns into a typed number at the first addition. The ==
      // command compares both forms as numbers, while eq would tell them apart.
      s += "            if (== $npos " + std::to_string(i) + ") {\n";
      for (const auto& v : p.values) s += "                put " + doubled_quote(v) + "\n";
      s += "            }\n";
    }
    s += "        }\n";
  }
  s += "    }\n";
  s += "}\n";
  return s;
}

// ---- PowerShell ----

std::string powershell(const std::vector<Node>& nodes, std::string_view bin) {
  const std::string b(bin);
  std::string s;
  s += "using namespace System.Management.Automation\n";
  s += "using namespace System.Management.Automation.Language\n\n";
  s += "Register-ArgumentCompleter -Native -CommandName " + doubled_quote(b) + " -ScriptBlock {\n";
  s += "    param($wordToComplete, $commandAst, $cursorPosition)\n\n";
  s += "    $subcommands = @{\n";
  for (const auto& n : nodes) {
    // The @( ) makes even an empty list an array, so the -ccontains test in the walk is simply
    // false for a command without subcommands.
    s += "        " + doubled_quote(n.key) + " = @(";
    std::vector<std::string> q;
    for (const auto* sub : visible_subcommands(*n.command)) q.push_back(doubled_quote(sub->name));
    s += join(q, ", ") + ")\n";
  }
  s += "    }\n";
  s += "    $valueOptions = @{\n";
  for (const auto& n : nodes) {
    s += "        " + doubled_quote(n.key) + " = @(";
    std::vector<std::string> q;
    for (const auto& opt : n.command->options) {
      if (!opt.takes_value) continue;
      for (const auto& name : opt.names) q.push_back(doubled_quote(name));
    }
    s += join(q, ", ") + ")\n";
  }
  s += "    }\n\n";
  s += "    $command = " + doubled_quote(b) + "\n";
  s += "    $skip = $false\n";
  s += "    $npos = 0\n";
  s += "    $previous = ''\n";
  // The first element is the program itself, so it is skipped.
  s += "    foreach ($element in $commandAst.CommandElements | Select-Object -Skip 1) {\n";
  // The syntax tree covers the whole line, including words after the cursor, and those must not
  // count.
  s += "        if ($element.Extent.StartOffset -ge $cursorPosition) { break }\n";
  s += "        $word = $element.ToString()\n";
  // Stops at the word being completed, meaning one with the same text that reaches the cursor. An
  // equal word that ends earlier is an ordinary typed word and is still counted.
  s += "        if ($word -eq $wordToComplete -and $element.Extent.EndOffset -ge $cursorPosition) "
       "{ break }\n";
  // Set before the skip test, so that after the loop it holds the last complete word: the option
  // itself when $skip is still true.
  s += "        $previous = $word\n";
  s += "        if ($skip) { $skip = $false; continue }\n";
  // -ccontains minds the case, where plain -contains would treat -o and -O as one option.
  s += "        if ($subcommands[$command] -ccontains $word) {\n";
  s += "            $command = $command + '__' + $word\n";
  s += "            $npos = 0\n";
  s += "        } elseif ($valueOptions[$command] -ccontains $word) {\n";
  s += "            $skip = $true\n";
  s += "        } elseif (-not $word.StartsWith('-')) {\n";
  s += "            $npos++\n";
  s += "        }\n";
  s += "    }\n\n";
  s += "    $completions = @()\n";
  // A value of an option with a closed set; other values are left to the shell.
  std::string cases;
  for (const auto& n : nodes) {
    for (const auto& opt : n.command->options) {
      if (!opt.takes_value || opt.values.empty()) continue;
      for (const auto& name : opt.names) {
        cases += "            " + doubled_quote(n.key + ":" + name) + " {\n";
        for (const auto& v : opt.values)
          cases += "                $completions += [CompletionResult]::new(" + doubled_quote(v) +
                   ", " + doubled_quote(v) + ", [CompletionResultType]::ParameterValue, " +
                   doubled_quote(v) + ")\n";
        cases += "            }\n";
      }
    }
  }
  s += "    if ($skip) {\n";
  // Without any closed value set in the tree there are no clauses, and the switch is left out.
  if (!cases.empty()) {
    s += "        switch -CaseSensitive ($command + ':' + $previous) {\n" + cases;
    s += "        }\n";
  }
  s += "    } elseif ($wordToComplete.StartsWith('-')) {\n";
  s += "        switch -CaseSensitive ($command) {\n";
  for (const auto& n : nodes) {
    s += "            " + doubled_quote(n.key) + " {\n";
    for (const auto& opt : n.command->options) {
      // CompletionResult does not accept an empty tooltip, so an option without help text shows
      // its name instead. Subcommands below do the same.
      for (const auto& name : opt.names)
        s += "                $completions += [CompletionResult]::new(" + doubled_quote(name) +
             ", " + doubled_quote(name) + ", [CompletionResultType]::ParameterName, " +
             doubled_quote(summary(opt.help).empty() ? name : summary(opt.help)) + ")\n";
    }
    s += "            }\n";
  }
  s += "        }\n";
  s += "    } else {\n";
  s += "        switch -CaseSensitive ($command) {\n";
  for (const auto& n : nodes) {
    auto subs = visible_subcommands(*n.command);
    bool has_values = false;
    for (const auto& p : n.command->positionals) has_values = has_values || !p.values.empty();
    if (subs.empty() && !has_values) continue;
    s += "            " + doubled_quote(n.key) + " {\n";
    for (const auto* sub : subs)
      s += "                $completions += [CompletionResult]::new(" + doubled_quote(sub->name) +
           ", " + doubled_quote(sub->name) + ", [CompletionResultType]::ParameterValue, " +
           doubled_quote(summary(sub->about).empty() ? sub->name : summary(sub->about)) + ")\n";
    for (size_t i = 0; i < n.command->positionals.size(); ++i) {
      const auto& p = n.command->positionals[i];
      if (p.values.empty()) continue;
      // $npos counts the arguments already typed, so 0 stands for the first position, as in the
      // other scripts.
      s += "                if ($npos -eq " + std::to_string(i) + ") {\n";
      for (const auto& v : p.values)
        s += "                    $completions += [CompletionResult]::new(" + doubled_quote(v) +
             ", " + doubled_quote(v) + ", [CompletionResultType]::ParameterValue, " +
             doubled_quote(v) + ")\n";
      s += "                }\n";
    }
    s += "            }\n";
  }
  s += "        }\n";
  s += "    }\n\n";
  // PowerShell shows what a native completer returns without filtering it, so the script has to
  // keep only the entries that begin with the typed text.
  s += "    $completions.Where{ $_.CompletionText -clike \"$wordToComplete*\" } |\n";
  s += "        Sort-Object -Property ListItemText\n";
  s += "}\n";
  return s;
}

}  // namespace

std::string generate_completion(CompletionShell shell, const TreeCommand& tree,
                                std::string_view bin_name) {
  auto nodes = nodes_of(tree, bin_name);
  // Has no default label, so a compiler that warns about unhandled enumerators will point out a
  // shell added without a generator.
  switch (shell) {
    case CompletionShell::Bash:
      return bash(nodes, bin_name);
    case CompletionShell::Elvish:
      return elvish(nodes, bin_name);
    case CompletionShell::Fish:
      return fish(nodes, bin_name);
    case CompletionShell::Powershell:
      return powershell(nodes, bin_name);
    case CompletionShell::Zsh:
      return zsh(nodes, bin_name);
  }
  // Reached only for a value outside the enumerators; the caller then gets an empty string.
  return {};
}

}  // namespace tarnhollow::cli
