/*
 * Converts a ScriptNote to a JSON object and back. Writer and reader name the same ten members, so
 * a rename has to be made on both sides for a written note to read back. Reading fills a local
 * note and hands out either that note or the error, never a half-read one.
 */
#include "core/model/script_note.hpp"

#include <utility>

namespace korva {

Json script_note_to_value(const ScriptNote& note) {
  Json::Array head;
  head.reserve(note.head.size());
  for (const auto& line : note.head) head.emplace_back(line);
  Json::Array head_cut;
  head_cut.reserve(note.head_cut.size());
  for (auto cut : note.head_cut) head_cut.emplace_back(cut);

  Json::Object o;
  o.emplace_back("key", note.key);
  o.emplace_back("path", note.path);
  o.emplace_back("kind", note.kind);
  o.emplace_back("label", note.label);
  o.emplace_back("size", note.size);
  o.emplace_back("sha256", note.sha256);
  o.emplace_back("head", Json(std::move(head)));
  o.emplace_back("head_cut", Json(std::move(head_cut)));
  o.emplace_back("total_lines", note.total_lines);
  o.emplace_back("same_command", note.same_command);
  return Json(std::move(o));
}

ReadResult<ScriptNote> read_script_note(const Json& v) {
  ScriptNote out;
  // Bind the element reader, so that a whole list can be read through a one-argument call, the way
  // read_string is used below.
  auto read_lines = [](const Json& x) { return read_list<std::string>(x, read_string); };
  auto read_cuts = [](const Json& x) { return read_list<std::uint64_t>(x, read_u64); };
  // The order of the entries matters: a note may also arrive as an array of its members in
  // declared order, so a new member belongs at the matching place here.
  if (auto err = read_record(v, "struct ScriptNote",
                             {
                                 required("key", out.key, read_string),
                                 required("path", out.path, read_string),
                                 required("kind", out.kind, read_string),
                                 required("label", out.label, read_string),
                                 required("size", out.size, read_u64),
                                 required("sha256", out.sha256, read_string),
                                 required("head", out.head, read_lines),
                                 defaulted("head_cut", out.head_cut, read_cuts),
                                 defaulted("total_lines", out.total_lines, read_u64),
                                 defaulted("same_command", out.same_command, read_bool),
                             })) {
    return std::unexpected(std::move(*err));
  }
  return out;
}

}  // namespace korva
