/*
 * Turns the words after --ros-args into a RosArgs value holding remapping rules, parameters and
 * log levels. parse_ros_args walks the list once, switching in and out of ROS sections, and hands
 * each flag's value to a parser for its kind; parameter files are loaded through libyaml by
 * ParamsFile, which writes into the same result. Files and -p flags share one map of texts keyed
 * by node pattern, so for the same pattern and name the later argument wins. Malformed values
 * throw at once, while unknown flags are gathered and reported together at the end.
 */
#include <yaml.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal.hpp"
#include "rclcpp/exceptions.hpp"
#include "rcutils/allocator.h"
#include "rcutils/logging.h"

namespace rclcpp {
namespace detail {

namespace {

// The lookup is left to rcutils, which knows names such as debug, info and warn. The level is used
// only when that call reports success, so a wrong word cannot pass as severity 0.
int parse_level(const std::string & text)
{
  int level = 0;
  if (rcutils_logging_severity_level_from_string(text.c_str(), rcutils_get_default_allocator(),
                                                 &level) != RCUTILS_RET_OK) {
    throw exceptions::InvalidROSArgsError("invalid log level '" + text + "'");
  }
  return level;
}

// "NAME:=VALUE" -> (NAME, VALUE); throws when there is no NAME or no ":=".
std::pair<std::string, std::string> split_assignment(const std::string & flag,
                                                     const std::string & text)
{
  // Splits at the first ":=", so "a:=b:=c" gives "a" and "b:=c". "a:=" passes with an empty value,
  // because substr at the very end of a string yields an empty string.
  const auto pos = text.find(":=");
  if (pos == std::string::npos || pos == 0) {
    throw exceptions::InvalidROSArgsError("argument of " + flag + " must be NAME:=VALUE, not '" +
                                          text + "'");
  }
  return {text.substr(0, pos), text.substr(pos + 2)};
}

// A topic name as a remapping rule may write it: absolute, relative or ~-prefixed.
void check_rule_name(const std::string & rule, const std::string & name)
{
  if (name.find('*') != std::string::npos) {
    throw exceptions::InvalidROSArgsError("remapping rule '" + rule +
                                          "': wildcards are not supported");
  }
  // The validator takes absolute names, so the name is rewritten for the test alone: "~/x" is
  // tested as "/x" and "chatter" as "/chatter". The rule keeps the name as it was written.
  std::string absolute = name;
  if (name == "~") {
    return;
  }
  if (name.rfind("~/", 0) == 0) {
    absolute = name.substr(1);
  } else if (name.empty() || name[0] != '/') {
    absolute = "/" + name;
  }
  const char * why = "";
  // An empty name has become "/" above, so the test for "/" refuses both.
  if (absolute == "/" || find_invalid_absolute_name(absolute, &why) != std::string::npos) {
    throw exceptions::InvalidROSArgsError("remapping rule '" + rule + "': '" + name +
                                          "' is not a valid topic name");
  }
}

// [NODE:][rostopic://|rosservice://]MATCH:=REPLACEMENT, or [NODE:]__node:=NAME,
// [NODE:]__ns:=/NAMESPACE.
RemapRule parse_remap_rule(const std::string & text)
{
  // For "talker:chatter:=/news" the first ":=" leaves "talker:chatter" as the match and "/news" as
  // the replacement; the node prefix then comes off, giving node "talker" and match "chatter".
  const auto assign = text.find(":=");
  if (assign == std::string::npos) {
    throw exceptions::InvalidROSArgsError("remapping rule '" + text + "' must be FROM:=TO");
  }
  RemapRule rule;
  std::string match = text.substr(0, assign);
  rule.replacement = text.substr(assign + 2);
  const auto colon = match.find(':');
  if (colon != std::string::npos && match.compare(colon, 3, "://") != 0) {
    rule.node = match.substr(0, colon);
    match = match.substr(colon + 1);
    if (!is_valid_node_name(rule.node)) {
      throw exceptions::InvalidROSArgsError("remapping rule '" + text + "': '" + rule.node +
                                            "' is not a valid node name");
    }
  }
  // Both spellings mean the same. Node name and namespace rules return early and leave rule.match
  // unset, as they have no topic to compare.
  if (match == "__node" || match == "__name") {
    rule.kind = RemapRule::Kind::node_name;
    if (!is_valid_node_name(rule.replacement)) {
      throw exceptions::InvalidROSArgsError("remapping rule '" + text + "': '" + rule.replacement +
                                            "' is not a valid node name");
    }
    return rule;
  }
  if (match == "__ns") {
    rule.kind = RemapRule::Kind::ns;
    const char * why = "";
    if (find_invalid_absolute_name(rule.replacement, &why) != std::string::npos) {
      throw exceptions::InvalidROSArgsError("remapping rule '" + text + "': '" + rule.replacement +
                                            "' is not an absolute namespace");
    }
    return rule;
  }
  rule.kind = RemapRule::Kind::topic;
  if (match.rfind("rostopic://", 0) == 0) {
    match = match.substr(11);
  } else if (match.rfind("rosservice://", 0) == 0) {
    match = match.substr(13);
    rule.kind = RemapRule::Kind::service;
  } else if (match.rfind("__", 0) == 0) {
    throw exceptions::InvalidROSArgsError("remapping rule '" + text + "': unknown name '" + match +
                                          "'");
  }
  // Runs after the scheme has been cut from match. An empty replacement, as in "chatter:=", is
  // refused here.
  check_rule_name(text, match);
  check_rule_name(text, rule.replacement);
  rule.match = std::move(match);
  return rule;
}

// A parameters file as rcl reads it: node names (namespaces may nest as mappings) over
// "ros__parameters", over parameter names (nested mappings join with '.'), over scalar
// or list values.
class ParamsFile
{
public:
  ParamsFile(const std::string & path, RosArgs & out) : path_(path), out_(out) {}

  // Reads the stream document by document; they add to the same RosArgs, a later one overwriting
  // equal names. libyaml signals the end with a document that has no root, so an empty file is
  // accepted and adds nothing.
  void read()
  {
    // Declared before the parser's owner, so the file is closed only after the parser reading from
    // it has been deleted.
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path_.c_str(), "rb"), &std::fclose);
    if (!file) {
      fail(std::string("cannot be read: ") + std::strerror(errno));
    }
    yaml_parser_t parser;
    if (yaml_parser_initialize(&parser) == 0) {
      fail("cannot be parsed: out of memory");
    }
    std::unique_ptr<yaml_parser_t, void (*)(yaml_parser_t *)> parser_owner(&parser,
                                                                           &yaml_parser_delete);
    yaml_parser_set_input_file(&parser, file.get());
    for (;;) {
      yaml_document_t document;
      if (yaml_parser_load(&parser, &document) == 0) {
        // libyaml counts lines from zero, hence the + 1 here and in fail_at().
        fail("line " + std::to_string(parser.problem_mark.line + 1) + ": " +
             (parser.problem != nullptr ? parser.problem : "invalid YAML"));
      }
      std::unique_ptr<yaml_document_t, void (*)(yaml_document_t *)> owner(&document,
                                                                          &yaml_document_delete);
      // Mapping pairs hold node numbers, not pointers, and the walk resolves them through doc_. It
      // must therefore point at the document being walked, and is good only until owner deletes
      // that document at the end of this turn.
      doc_ = &document;
      yaml_node_t * root = yaml_document_get_root_node(&document);
      if (root == nullptr) {
        return;  // end of the stream
      }
      nodes(root, "");
    }
  }

private:
  [[noreturn]] void fail(const std::string & why) const
  {
    throw exceptions::InvalidROSArgsError("parameters file '" + path_ + "' " + why);
  }

  [[noreturn]] void fail_at(const yaml_node_t * node, const std::string & why) const
  {
    fail("line " + std::to_string(node->start_mark.line + 1) + ": " + why);
  }

  std::string scalar(const yaml_node_t * node) const
  {
    if (node->type != YAML_SCALAR_NODE) {
      fail_at(node, "a name must be a plain value");
    }
    // Copied by length, since a YAML scalar may contain a NUL byte.
    return std::string(reinterpret_cast<const char *>(node->data.scalar.value),
                       node->data.scalar.length);
  }

  // Recurses until it meets ros__parameters, joining keys with "/". For "robot: {talker:
  // {ros__parameters: {rate: 5}}}" the prefix grows to "robot/talker" and "5" is stored for rate
  // under "/robot/talker".
  void nodes(yaml_node_t * node, const std::string & prefix)
  {
    if (node->type != YAML_MAPPING_NODE) {
      fail_at(node, "expected node names over ros__parameters");
    }
    for (auto * pair = node->data.mapping.pairs.start; pair < node->data.mapping.pairs.top;
         ++pair) {
      const std::string key = scalar(yaml_document_get_node(doc_, pair->key));
      yaml_node_t * value = yaml_document_get_node(doc_, pair->value);
      if (key != "ros__parameters") {
        nodes(value, prefix.empty() ? key : prefix + "/" + key);
      } else if (prefix.empty()) {
        fail_at(value, "ros__parameters must be under a node name");
      } else {
        parameters(value, "", out_.parameters[prefix[0] == '/' ? prefix : "/" + prefix]);
      }
    }
  }

  // "gains: {p: 2}" stores "2" under "gains.p". Values stay text whatever their YAML type, and an
  // empty nested mapping adds nothing.
  void parameters(yaml_node_t * node, const std::string & prefix,
                  std::map<std::string, std::string> & into)
  {
    if (node->type != YAML_MAPPING_NODE) {
      fail_at(node, "expected parameter names under ros__parameters");
    }
    for (auto * pair = node->data.mapping.pairs.start; pair < node->data.mapping.pairs.top;
         ++pair) {
      const std::string key = scalar(yaml_document_get_node(doc_, pair->key));
      const std::string name = prefix.empty() ? key : prefix + "." + key;
      yaml_node_t * value = yaml_document_get_node(doc_, pair->value);
      if (value->type == YAML_MAPPING_NODE) {
        parameters(value, name, into);
      } else if (value->type == YAML_SCALAR_NODE) {
        into[name] = scalar(value);
        // Tested here so that the error can name the line in the file. A list is not tested at
        // this point, but the last check in parse_ros_args refuses it unless a later argument has
        // replaced it.
        if (name == "use_sim_time") {
          try {
            parse_bool_parameter(name, into[name]);
          } catch (const exceptions::InvalidROSArgsError & e) {
            fail_at(value, e.what());
          }
        }
      } else {
        // What is neither mapping nor scalar is a sequence. It is flattened to text: the items 1
        // and 2 give "[1, 2]", and an empty list gives "[]".
        std::string list = "[";
        for (auto * item = value->data.sequence.items.start; item < value->data.sequence.items.top;
             ++item) {
          const yaml_node_t * element = yaml_document_get_node(doc_, *item);
          if (element->type != YAML_SCALAR_NODE) {
            fail_at(element, "parameter '" + name + "': a list holds plain values only");
          }
          list += (list.size() > 1 ? ", " : "") + scalar(element);
        }
        into[name] = list + "]";
      }
    }
  }

  const std::string path_;
  // Borrowed from the caller and filled while reading, so entries stored before a failure stay in
  // it; parse_ros_args drops them when the exception leaves it.
  RosArgs & out_;
  yaml_document_t * doc_ = nullptr;
};

bool is_ignored_flag(const std::string & arg)
{
  // Logging sinks that rcl offers; console output is the only one here.
  static const char * const flags[] = {
    "--enable-rosout-logs",  "--disable-rosout-logs",      "--enable-stdout-logs",
    "--disable-stdout-logs", "--enable-external-lib-logs", "--disable-external-lib-logs",
  };
  for (const char * flag : flags) {
    if (arg == flag) {
      return true;
    }
  }
  return false;
}

// A flag listed here also needs its own branch in parse_ros_args; without one it would fall
// through to the last branches and have its value read as a log level.
bool is_flag_with_value(const std::string & arg)
{
  static const char * const flags[] = {
    "-r", "--remap", "-p", "--param", "--params-file", "-e", "--enclave", "--log-level",
  };
  for (const char * flag : flags) {
    if (arg == flag) {
      return true;
    }
  }
  return false;
}

}  // namespace

RosArgs parse_ros_args(const std::vector<std::string> & args, size_t first,
                       std::vector<std::string> * remaining)
{
  RosArgs out;
  std::vector<std::string> unknown;
  bool in_ros_args = false;
  for (size_t i = first; i < args.size(); ++i) {
    const std::string & arg = args[i];
    if (!in_ros_args) {
      if (arg == "--ros-args") {
        in_ros_args = true;
      } else if (remaining != nullptr) {
        remaining->push_back(arg);
      }
      continue;
    }
    // Ends the section and is itself dropped. Outside a section "--" is an ordinary word and goes
    // to remaining.
    if (arg == "--") {
      in_ros_args = false;
    } else if (arg == "--ros-args" || is_ignored_flag(arg)) {
      continue;
    } else if (is_flag_with_value(arg)) {
      if (i + 1 >= args.size()) {
        throw exceptions::InvalidROSArgsError("argument " + arg + " needs a value");
      }
      // Steps past the value so that the loop does not take it for a flag. The next word is used
      // whatever it looks like: in "-r --" the "--" is the rule and does not close the section.
      const std::string & value = args[++i];
      if (arg == "-r" || arg == "--remap") {
        out.remaps.push_back(parse_remap_rule(value));
      } else if (arg == "-p" || arg == "--param") {
        const auto [name, text] = split_assignment(arg, value);
        out.parameters["/**"][name] = text;
      } else if (arg == "--params-file") {
        ParamsFile(value, out).read();
      } else if (arg == "-e" || arg == "--enclave") {
        // Checked, then unused: an enclave only selects keys for DDS security, which
        // this library does not enable (as rcl without ROS_SECURITY_ENABLE).
        const char * why = "";
        if (find_invalid_absolute_name(value, &why) != std::string::npos) {
          throw exceptions::InvalidROSArgsError("enclave '" + value + "' " + why);
        }
      } else if (value.find(":=") == std::string::npos) {
        // Only --log-level is left here. "debug" sets the default level, "talker:=debug" that of
        // one logger; the pairs keep their order, so for a repeated name the last level stands
        // once they are applied.
        out.default_log_level = parse_level(value);
      } else {
        const auto [name, level] = split_assignment(arg, value);
        out.log_levels.emplace_back(name, parse_level(level));
      }
    } else {
      // Collected instead of thrown at once, so that one error can list several. The value
      // following an unknown flag is listed too.
      unknown.push_back(arg);
    }
  }
  if (!unknown.empty()) {
    throw exceptions::UnknownROSArgsError(std::move(unknown));
  }
  // The one parameter these nodes read: refuse a bad value now, not when a node starts.
  for (const auto & node_params : out.parameters) {
    // By now the whole list has been read, so for each node pattern only the value that won is
    // tested.
    if (auto found = node_params.second.find("use_sim_time"); found != node_params.second.end()) {
      parse_bool_parameter(found->first, found->second);
    }
  }
  return out;
}

// Whole words in these exact spellings only: "tRue" and "1" throw instead of counting as true.
bool parse_bool_parameter(const std::string & name, const std::string & value)
{
  static const char * const yes[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
  static const char * const no[] = {"false", "False", "FALSE", "no", "No",
                                    "NO",    "off",   "Off",   "OFF"};
  for (const char * word : yes) {
    if (value == word) {
      return true;
    }
  }
  for (const char * word : no) {
    if (value == word) {
      return false;
    }
  }
  throw exceptions::InvalidROSArgsError("parameter '" + name + "' must be a boolean, not '" +
                                        value + "'");
}

}  // namespace detail
}  // namespace rclcpp
