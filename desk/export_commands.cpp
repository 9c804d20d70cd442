// Export of the approved copies, and restoration of an assistant's result.

#include <cstdio>
#include <filesystem>
#include <string>

#include "common/utf8.h"
#include "desk/command_table.h"
#include "desk/errors.h"
#include "desk/show.h"
#include "storage/files.h"

namespace vardelin::desk {
namespace {

namespace fs = std::filesystem;

// Opens the folder first so the export request goes to it. If that folder's last preparation
// failed and the engine has since forgotten it, Desk refuses the export before sending it.
int cmd_export(Desk& desk, const Parsed& p) {
  const Console& console = desk.console();
  desk.open(p.positional[0]);
  Json params = Json::object();
  // Paths go through the console, so relative ones start from the folder of whoever runs the
  // command.
  params["output"] = console.path(p.positional[1]);
  if (const auto destination = p.get("destination")) {
    params["destination"] = console.path(*destination);
  }
  const Json report = desk.call("export", params);
  // The printed output path is made absolute, and the report's instructions value is joined onto
  // it.
  const fs::path output = absolute_path(console.path(p.positional[1]));
  std::fprintf(console.out, "Export créé : %s\n", output.c_str());
  std::fprintf(console.out, "Référence de l’export : %s\n",
               text_of(report, "return_marker").c_str());
  std::fprintf(console.out, "Pièces publiées : %zu\n", report.value("files", Json::array()).size());
  for (const Json& e : report.value("excluded", Json::array())) {
    std::fprintf(console.out, "Pièce exclue : %s (%s)\n", text_of(e, "id").c_str(),
                 text_of(e, "reason").c_str());
  }
  std::fprintf(console.out, "Consignes pour l’IA : %s\n",
               (output / text_of(report, "instructions")).c_str());
  std::fprintf(console.out, "%s\n", text_of(report, "notice").c_str());
  return 0;
}

int cmd_restore(Desk& desk, const Parsed& p) {
  const Console& console = desk.console();
  // The text is checked as UTF-8 before anything is sent, then moved into the request.
  std::string text = console.read(p.positional[0], "le résultat de l’IA");
  if (!is_valid_utf8(text)) {
    throw DeskError("Le résultat de l’IA n’est pas un texte UTF-8 : " + p.positional[0]);
  }
  Json params = Json::object();
  params["text"] = std::move(text);
  const Json preview = desk.call("restore_preview", std::move(params));
  // Printed from the answer itself: it may be ten megabytes.
  static const std::string none;
  const auto found = preview.find("text");
  const std::string& restored =
      found != preview.end() && found->is_string() ? found->get_ref<const std::string&>() : none;
  std::fwrite(restored.data(), 1, restored.size(), console.out);
  // A newline is added only when the text lacks a final one; an empty text prints nothing.
  if (!restored.empty() && restored.back() != '\n') {
    std::fputc('\n', console.out);
  }
  // Flushed before the summary goes to the error stream, so the two appear in order when both
  // reach one terminal.
  std::fflush(console.out);
  say(console.err, std::to_string(preview.value("replacements", 0)) +
                       " balise(s) rétablie(s), dossier « " + text_of(preview, "name") + " ».");
  if (const auto output = p.get("save")) {
    Json save = Json::object();
    save["output"] = console.path(*output);
    // Passes back the revision that the preview returned.
    save["revision"] = preview["revision"];
    const Json saved = desk.call("restore_save", save);
    say(console.err, "Résultat enregistré : " + text_of(saved, "output"));
  }
  return 0;
}

}  // namespace

std::vector<Command> export_commands() {
  return {
      {"export",
       "export DOSSIER SORTIE [--destination CHEMIN]",
       "exporte les copies validées pour un assistant IA",
       "Crée le nouveau dossier SORTIE avec les copies validées, index.json et les consignes "
       "AGENTS.md, et affiche la référence [DOSSIER_…] que l’assistant doit conserver. "
       "--destination indique l’emplacement final du dossier s’il doit être déplacé.",
       {{"destination", true}},
       2,
       2,
       cmd_export},
      {"restore",
       "restore FICHIER [--save SORTIE]",
       "rétablit les vraies valeurs dans le résultat d’un assistant",
       "Lit le texte rendu par l’assistant (« - » pour l’entrée standard), affiche le texte "
       "avec les vraies valeurs, puis, avec --save, l’enregistre dans un nouveau fichier .txt "
       "ou .md, hors des exports et de l’espace privé.",
       {{"save", true}},
       1,
       1,
       cmd_restore},
  };
}

}  // namespace vardelin::desk
