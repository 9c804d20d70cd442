#pragma once

// Terminal layout for the stand-in: column widths, tables, line diffs shown side by side
// or unified, and the progress bar.
//
//   std::string out = vardelin::desk::table({"PIÈCE", "NOM"}, rows);
//   std::string diff = vardelin::desk::unified_diff(original, copy, "original", "copie");

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace vardelin::desk {

// Display width of a UTF-8 text: one column per character, none for combining marks.
size_t display_width(std::string_view text);

// The lines of a text, without their line feeds and carriage returns; a final line feed
// does not open an empty last line.
std::vector<std::string> split_lines(std::string_view text);

// A table with a header row and columns aligned on display width; the last column is not
// padded. Every line ends with a line feed.
std::string table(const std::vector<std::string>& header,
                  const std::vector<std::vector<std::string>>& rows);

// One step of a line diff: a line kept, removed from the first text or added by the second.
struct DiffLine {
  enum class Op { same, removed, added };
  Op op;
  std::string text;
};

// The line diff of two texts (longest common subsequence; beyond a size limit the middle
// part that differs is shown as removed then added).
std::vector<DiffLine> diff_lines(const std::vector<std::string>& a,
                                 const std::vector<std::string>& b);

// A unified diff (three lines of context) with the given file labels; empty when the texts
// have the same lines.
std::string unified_diff(std::string_view a, std::string_view b, const std::string& a_label,
                         const std::string& b_label);

// The two texts side by side in `width` columns: unchanged lines with a blank gutter,
// changed pairs with "|", lines of one side only with "<" or ">"; long lines wrap.
std::string side_by_side(std::string_view a, std::string_view b, const std::string& a_label,
                         const std::string& b_label, size_t width);

// Draws one line per piece of a preparation; on a terminal it redraws a single line.
class ProgressBar {
 public:
  // Writes to `out`; `interactive` redraws in place, in at most `columns` columns (0: no
  // limit), instead of writing one line per event.
  ProgressBar(std::FILE* out, bool interactive, size_t columns = 0)
      : m_out(out), m_interactive(interactive), m_columns(columns) {}
  // Ends the line in place, if one was drawn.
  ~ProgressBar() { finish(); }
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Shows one progress payload (done, total, name).
  void update(const Json& payload);
  // Ends the line drawn in place; further updates start a new bar.
  void finish();

 private:
  std::FILE* m_out;
  bool m_interactive;
  size_t m_columns;
  bool m_drawn = false;
};

// The first `columns` columns of a one-line text.
std::string clip(std::string_view text, size_t columns);

// The bar of a progress line: "[#####-----]  3/10".
std::string progress_text(long long done, long long total, size_t bar_width);

}  // namespace vardelin::desk
