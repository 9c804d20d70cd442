#include "pdf/page_rewrite.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

namespace vardelin::pdf::detail {

namespace {

// What the filter decided for each glyph it met, in its order, until the filter's output is
// matched with them: kept, removed outside any area, or the index of the area that took it.
// Its room is reserved beforehand, as it is written from within MuPDF.
constexpr int KEPT = -1;
constexpr int REMOVED = -2;
constexpr size_t LOG_ROOM = 8192;

class GlyphLog {
 public:
  GlyphLog() { m_decisions.reserve(LOG_ROOM); }

  void record(int decision) {
    if (m_decisions.size() < m_decisions.capacity()) {
      m_decisions.push_back(decision);
    } else {
      m_lost = true;
    }
  }
  void clear() {
    m_decisions.clear();
    m_next = 0;
    m_lost = false;
  }
  void lose() { m_lost = true; }
  bool lost() const { return m_lost; }

  // Takes the next decision, which must be a kept glyph's; false when it is not.
  bool take_kept() {
    if (m_lost || m_next >= m_decisions.size() || m_decisions[m_next] != KEPT) {
      m_lost = true;
      return false;
    }
    ++m_next;
    return true;
  }

  // Calls `area` with the area of each glyph of the run of removed glyphs that comes next.
  template <typename Area>
  void each_removed(Area&& area) const {
    for (size_t i = m_next; i < m_decisions.size() && m_decisions[i] != KEPT; ++i) {
      if (m_decisions[i] >= 0) {
        area(static_cast<size_t>(m_decisions[i]));
      }
    }
  }

  // Takes the run of removed glyphs that comes next.
  void skip_removed() {
    while (m_next < m_decisions.size() && m_decisions[m_next] != KEPT) {
      ++m_next;
    }
  }

 private:
  std::vector<int> m_decisions;
  size_t m_next = 0;
  bool m_lost = false;
};

// A processor that hands every operator on to `next`, unless it overrides it.
struct Relay {
  pdf_processor super;
  pdf_processor* next;
};

pdf_processor* next_of(pdf_processor* proc) {
  return reinterpret_cast<Relay*>(proc)->next;
}

// A processor placed before MuPDF's content filter: it hands every operator on unchanged,
// except that it drops the content of optional-content groups hidden for viewing (the
// interpreter counts the hidden depth, each processor skips), starts each text object from a
// known text matrix (the 1.21 filter carries the position of a text object it removed whole
// into the next one) and takes the replacement texts out of marked content.
struct Front {
  Relay relay;
  bool keep_marked_content_text;
  GlyphLog* log;
};

template <auto Member, typename Op>
struct Forward;

template <auto Member, typename... Args>
struct Forward<Member, void (*)(fz_context*, pdf_processor*, Args...)> {
  static void call(fz_context* ctx, pdf_processor* proc, Args... args) {
    if (proc->hidden > 0) {
      return;
    }
    pdf_processor* next = next_of(proc);
    if (auto op = next->*Member) {
      op(ctx, next, args...);
    }
  }
};

template <auto Member>
void forward(pdf_processor& proc) {
  using Op = std::remove_reference_t<decltype(proc.*Member)>;
  proc.*Member = &Forward<Member, Op>::call;
}

// Marked-content properties carry text of their own that no extraction reads with the page.
constexpr const char* MARKED_TEXT_KEYS[] = {"ActualText", "Alt", "E"};

// `properties` without its texts: an inline dictionary is copied (the caller drops the copy),
// a named one is edited where it lies, as the copy keeps it too.
pdf_obj* without_texts(fz_context* ctx, pdf_obj* properties, bool inline_dict) {
  if (!pdf_is_dict(ctx, properties)) {
    return inline_dict ? pdf_keep_obj(ctx, properties) : nullptr;
  }
  pdf_obj* target = inline_dict ? pdf_copy_dict(ctx, properties) : properties;
  for (const char* key : MARKED_TEXT_KEYS) {
    pdf_dict_dels(ctx, target, key);
  }
  return inline_dict ? target : nullptr;
}

void marked(fz_context* ctx, pdf_processor* proc, const char* tag, pdf_obj* raw, pdf_obj* cooked,
            bool point) {
  auto* front = reinterpret_cast<Front*>(proc);
  pdf_processor* next = front->relay.next;
  auto op = point ? next->op_DP : next->op_BDC;
  if (front->keep_marked_content_text || !pdf_is_dict(ctx, raw)) {
    if (!front->keep_marked_content_text) {
      without_texts(ctx, cooked, false);
    }
    if (op) {
      op(ctx, next, tag, raw, cooked);
    }
    return;
  }
  pdf_obj* clean = without_texts(ctx, raw, true);
  fz_try(ctx) {
    if (op) {
      op(ctx, next, tag, clean, clean);
    }
  }
  fz_always(ctx) {
    pdf_drop_obj(ctx, clean);
  }
  fz_catch(ctx) {
    fz_rethrow(ctx);
  }
}

// The interpreter raises the hidden depth after a group's BDC and lowers it after its EMC:
// the opening BDC and the closing EMC of a hidden group pass, what lies between does not.
void front_BDC(fz_context* ctx, pdf_processor* proc, const char* tag, pdf_obj* raw,
               pdf_obj* cooked) {
  if (proc->hidden == 0) {
    marked(ctx, proc, tag, raw, cooked, false);
  }
}

void front_DP(fz_context* ctx, pdf_processor* proc, const char* tag, pdf_obj* raw,
              pdf_obj* cooked) {
  if (proc->hidden == 0) {
    marked(ctx, proc, tag, raw, cooked, true);
  }
}

void front_EMC(fz_context* ctx, pdf_processor* proc) {
  pdf_processor* next = next_of(proc);
  if (proc->hidden <= 1 && next->op_EMC) {
    next->op_EMC(ctx, next);
  }
}

void forward_END(fz_context* ctx, pdf_processor* proc) {
  pdf_processor* next = next_of(proc);
  if (next->op_END) {
    next->op_END(ctx, next);
  }
}

void front_BT(fz_context* ctx, pdf_processor* proc) {
  if (proc->hidden > 0) {
    return;
  }
  // The filter's decisions are matched with its output one text object at a time.
  reinterpret_cast<Front*>(proc)->log->clear();
  pdf_processor* next = next_of(proc);
  next->op_BT(ctx, next);
  next->op_Tm(ctx, next, 1, 0, 0, 1, 0, 0);
}

// Sets every operator of `p` to hand its call on unchanged.
void forward_all(pdf_processor& p) {
#define VARDELIN_FORWARD(op) forward<&pdf_processor::op>(p)
  VARDELIN_FORWARD(op_w);
  VARDELIN_FORWARD(op_j);
  VARDELIN_FORWARD(op_J);
  VARDELIN_FORWARD(op_M);
  VARDELIN_FORWARD(op_d);
  VARDELIN_FORWARD(op_ri);
  VARDELIN_FORWARD(op_i);
  VARDELIN_FORWARD(op_gs_begin);
  VARDELIN_FORWARD(op_gs_BM);
  VARDELIN_FORWARD(op_gs_ca);
  VARDELIN_FORWARD(op_gs_CA);
  VARDELIN_FORWARD(op_gs_SMask);
  VARDELIN_FORWARD(op_gs_end);
  VARDELIN_FORWARD(op_q);
  VARDELIN_FORWARD(op_Q);
  VARDELIN_FORWARD(op_cm);
  VARDELIN_FORWARD(op_m);
  VARDELIN_FORWARD(op_l);
  VARDELIN_FORWARD(op_c);
  VARDELIN_FORWARD(op_v);
  VARDELIN_FORWARD(op_y);
  VARDELIN_FORWARD(op_h);
  VARDELIN_FORWARD(op_re);
  VARDELIN_FORWARD(op_S);
  VARDELIN_FORWARD(op_s);
  VARDELIN_FORWARD(op_F);
  VARDELIN_FORWARD(op_f);
  VARDELIN_FORWARD(op_fstar);
  VARDELIN_FORWARD(op_B);
  VARDELIN_FORWARD(op_Bstar);
  VARDELIN_FORWARD(op_b);
  VARDELIN_FORWARD(op_bstar);
  VARDELIN_FORWARD(op_n);
  VARDELIN_FORWARD(op_W);
  VARDELIN_FORWARD(op_Wstar);
  VARDELIN_FORWARD(op_ET);
  VARDELIN_FORWARD(op_Tc);
  VARDELIN_FORWARD(op_Tw);
  VARDELIN_FORWARD(op_Tz);
  VARDELIN_FORWARD(op_TL);
  VARDELIN_FORWARD(op_Tf);
  VARDELIN_FORWARD(op_Tr);
  VARDELIN_FORWARD(op_Ts);
  VARDELIN_FORWARD(op_Td);
  VARDELIN_FORWARD(op_TD);
  VARDELIN_FORWARD(op_Tm);
  VARDELIN_FORWARD(op_Tstar);
  VARDELIN_FORWARD(op_TJ);
  VARDELIN_FORWARD(op_Tj);
  VARDELIN_FORWARD(op_squote);
  VARDELIN_FORWARD(op_dquote);
  VARDELIN_FORWARD(op_d0);
  VARDELIN_FORWARD(op_d1);
  VARDELIN_FORWARD(op_CS);
  VARDELIN_FORWARD(op_cs);
  VARDELIN_FORWARD(op_SC_pattern);
  VARDELIN_FORWARD(op_sc_pattern);
  VARDELIN_FORWARD(op_SC_shade);
  VARDELIN_FORWARD(op_sc_shade);
  VARDELIN_FORWARD(op_SC_color);
  VARDELIN_FORWARD(op_sc_color);
  VARDELIN_FORWARD(op_G);
  VARDELIN_FORWARD(op_g);
  VARDELIN_FORWARD(op_RG);
  VARDELIN_FORWARD(op_rg);
  VARDELIN_FORWARD(op_K);
  VARDELIN_FORWARD(op_k);
  VARDELIN_FORWARD(op_BI);
  VARDELIN_FORWARD(op_sh);
  VARDELIN_FORWARD(op_Do_image);
  VARDELIN_FORWARD(op_Do_form);
  VARDELIN_FORWARD(op_MP);
  VARDELIN_FORWARD(op_BMC);
  VARDELIN_FORWARD(op_BX);
  VARDELIN_FORWARD(op_EX);
  VARDELIN_FORWARD(op_gs_OP);
  VARDELIN_FORWARD(op_gs_op);
  VARDELIN_FORWARD(op_gs_OPM);
  VARDELIN_FORWARD(op_gs_UseBlackPtComp);
  VARDELIN_FORWARD(op_BT);
  VARDELIN_FORWARD(op_BDC);
  VARDELIN_FORWARD(op_DP);
  VARDELIN_FORWARD(op_EMC);
#undef VARDELIN_FORWARD
  p.op_END = forward_END;
}

// A processor of type T (which begins with its Relay) handing every operator on to `next`
// until the caller overrides some.
template <typename T>
T* new_relay(fz_context* ctx, pdf_processor* next) {
  auto* processor = static_cast<T*>(pdf_new_processor(ctx, sizeof(T)));
  processor->relay.next = next;
  forward_all(processor->relay.super);
  return processor;
}

pdf_processor* new_front(fz_context* ctx, pdf_processor* next, bool keep_marked_content_text,
                         GlyphLog* log) {
  auto* front = new_relay<Front>(ctx, next);
  front->keep_marked_content_text = keep_marked_content_text;
  front->log = log;
  pdf_processor& p = front->relay.super;
  p.op_BT = front_BT;
  p.op_BDC = front_BDC;
  p.op_DP = front_DP;
  p.op_EMC = front_EMC;
  p.usage = "View";
  return &p;
}

// The graphics state that the page's output has set, as far as placing its text needs it.
struct WrittenState {
  fz_matrix ctm = fz_identity;
  pdf_text_state text{0, 0, 1, 0, nullptr, -1, 0, 0};
};

// Nesting of saved graphics states that is followed; a page that nests deeper keeps its tags
// after their text objects.
constexpr size_t STATE_ROOM = 64;

// What the page's output has set, operator by operator, so that a text object can be ended
// where a value stood and taken up again with nothing moved. Its room is reserved beforehand.
struct Written {
  Written() {
    states.reserve(STATE_ROOM);
    states.emplace_back();
  }
  std::vector<WrittenState> states;
  bool untracked = false;
  pdf_text_object_state tos{};
  bool in_text = false;
  int marked = 0;
  int marked_at_text = 0;
};

// State shared by the filter's callbacks and the processors around it for one page.
struct Filtering {
  Filtering(PageRewrite* plan, pdf_document* document) : rewrite(plan), doc(document) {}
  PageRewrite* rewrite;
  pdf_document* doc;
  // The processor that writes the page's own content, and the one before it that draws the
  // tags in place; tags are drawn only there, since a form's instance has resources of its own.
  pdf_processor* page_output = nullptr;
  pdf_processor* splitter = nullptr;
  GlyphLog log;
  Written written;
};

bool contains(const fz_rect& rect, fz_point p) {
  return p.x >= rect.x0 && p.x <= rect.x1 && p.y >= rect.y0 && p.y <= rect.y1;
}

int remove_text(fz_context*, void* opaque, int*, int, fz_matrix trm, fz_matrix ctm, fz_rect bbox) {
  auto* state = static_cast<Filtering*>(opaque);
  const fz_rect box = fz_transform_rect(bbox, fz_concat(trm, ctm));
  const fz_point centre{(box.x0 + box.x1) / 2, (box.y0 + box.y1) / 2};
  // A character that extraction did not see cannot have been checked: it goes.
  if (!contains(state->rewrite->visible, centre)) {
    state->log.record(REMOVED);
    return 1;
  }
  std::vector<AreaTag>& tags = state->rewrite->tags;
  for (size_t i = 0; i < tags.size(); ++i) {
    if (contains(tags[i].area, centre)) {
      tags[i].touched = true;
      state->log.record(static_cast<int>(i));
      return 1;
    }
  }
  state->log.record(KEPT);
  return 0;
}

// Removes an image drawn over any area, whole; keeps the others.
fz_image* remove_image(fz_context* ctx, void* opaque, fz_matrix ctm, const char* name,
                       fz_image* image) {
  const auto* state = static_cast<const Filtering*>(opaque);
  const fz_rect drawn = fz_transform_rect(fz_unit_rect, ctm);
  for (const AreaTag& tag : state->rewrite->tags) {
    if (!fz_is_empty_rect(fz_intersect_rect(tag.area, drawn))) {
      return nullptr;
    }
  }
  // MuPDF 1.21's filter drops the image returned for an inline image, but not a named image
  // returned unchanged.
  return std::strcmp(name, "<inline>") == 0 ? fz_keep_image(ctx, image) : image;
}

// Takes `out` from the user space `ctm` back to the page's own coordinates.
void to_page_space(fz_context* ctx, pdf_processor* out, fz_matrix ctm) {
  const fz_matrix back = fz_invert_matrix(ctm);
  out->op_cm(ctx, out, back.a, back.b, back.c, back.d, back.e, back.f);
}

// Paints the area black and writes its tag in white, in the page's own coordinates. The text
// state is set whole, so that the spacing, scaling or rendering of the page's text around
// cannot bend the tag.
void paint_tag(fz_context* ctx, pdf_processor* out, const std::string& font_name, AreaTag& tag) {
  tag.drawn = true;
  const fz_rect& a = tag.area;
  out->op_rg(ctx, out, 0, 0, 0);
  out->op_re(ctx, out, a.x0, a.y0, a.x1 - a.x0, a.y1 - a.y0);
  out->op_f(ctx, out);
  out->op_rg(ctx, out, 1, 1, 1);
  out->op_BT(ctx, out);
  out->op_Tc(ctx, out, 0);
  out->op_Tw(ctx, out, 0);
  out->op_Tz(ctx, out, 100);
  out->op_Ts(ctx, out, 0);
  out->op_Tr(ctx, out, 0);
  out->op_Tf(ctx, out, font_name.c_str(), nullptr, static_cast<float>(tag.size));
  const fz_matrix& m = tag.text_matrix;
  out->op_Tm(ctx, out, m.a, m.b, m.c, m.d, m.e, m.f);
  out->op_Tj(ctx, out, tag.text.data(), tag.text.size());
  out->op_ET(ctx, out);
}

// Draws the tags whose words a text object lost and that are not drawn yet, after it.
void draw_tags(fz_context* ctx, void* opaque, pdf_document*, pdf_processor* chain, fz_matrix ctm) {
  auto* state = static_cast<Filtering*>(opaque);
  if (chain != state->splitter) {
    return;
  }
  bool any = false;
  for (AreaTag& tag : state->rewrite->tags) {
    any = any || (tag.touched && !tag.drawn);
  }
  if (!any) {
    return;
  }
  pdf_processor* out = state->page_output;
  to_page_space(ctx, out, ctm);
  for (AreaTag& tag : state->rewrite->tags) {
    if (tag.touched && !tag.drawn) {
      paint_tag(ctx, out, state->rewrite->font_name, tag);
    }
  }
}

// A processor placed after the filter, on the page's own content: it follows the state that
// the filtered content sets and, where the filter took out the glyphs of a value inside a text
// object, ends the text object there, draws the tag and takes the text up again from the same
// text matrix, so that the tags read in the order of their values and nothing else moves.
struct Splitter {
  Relay relay;
  Filtering* state;
};

Filtering& state_of(pdf_processor* proc) {
  return *reinterpret_cast<Splitter*>(proc)->state;
}

Written& written_of(pdf_processor* proc) {
  return state_of(proc).written;
}

pdf_text_state& text_of(pdf_processor* proc) {
  return written_of(proc).states.back().text;
}

template <auto Member, typename... Args>
void pass(fz_context* ctx, pdf_processor* proc, Args... args) {
  pdf_processor* next = next_of(proc);
  if (auto op = next->*Member) {
    op(ctx, next, args...);
  }
}

bool near(float a, float b) {
  return std::abs(a - b) < 1e-3f;
}

// The TJ step, in thousandths of a text space unit, that takes the text matrix from the line
// matrix to where it stands; none when a step along the line cannot take it there.
std::optional<float> resume_step(const Written& w) {
  const pdf_text_state& text = w.states.back().text;
  const fz_matrix step = fz_concat(w.tos.tm, fz_invert_matrix(w.tos.tlm));
  const bool vertical = text.font->wmode == 1;
  const float along = vertical ? step.f : step.e;
  const float across = vertical ? step.e : step.f;
  const float unit = vertical ? text.size : text.size * text.scale;
  if (!near(step.a, 1) || !near(step.b, 0) || !near(step.c, 0) || !near(step.d, 1) ||
      !near(across, 0) || unit == 0) {
    return std::nullopt;
  }
  return -along * 1000 / unit;
}

// A text object may be ended and taken up again here: its glyphs are matched with the
// filter's decisions, it clips nothing, no marked content opened within it is left open, and
// its text matrix can be set back exactly.
bool can_split(const Filtering& state) {
  const Written& w = state.written;
  if (!w.in_text || w.untracked || w.marked != w.marked_at_text || state.log.lost()) {
    return false;
  }
  const pdf_text_state& text = w.states.back().text;
  return text.render < 4 && text.font != nullptr && resume_step(w).has_value();
}

// One text-showing operator of the filtered content: a TJ array, or a Tj string.
struct Shown {
  pdf_obj* array = nullptr;
  char* string = nullptr;
  size_t length = 0;

  int count(fz_context* ctx) const { return array != nullptr ? pdf_array_len(ctx, array) : 1; }
};

// Writes the elements [from, to) of `shown` to the page's output.
void write_part(fz_context* ctx, Filtering& state, const Shown& shown, int from, int to) {
  pdf_processor* out = state.page_output;
  if (from >= to) {
    return;
  }
  if (shown.array == nullptr) {
    out->op_Tj(ctx, out, shown.string, shown.length);
    return;
  }
  if (from == 0 && to == shown.count(ctx)) {
    out->op_TJ(ctx, out, shown.array);
    return;
  }
  pdf_obj* part = pdf_new_array(ctx, pdf_get_bound_document(ctx, shown.array), to - from);
  fz_try(ctx) {
    for (int i = from; i < to; ++i) {
      pdf_array_push(ctx, part, pdf_array_get(ctx, shown.array, i));
    }
    out->op_TJ(ctx, out, part);
  }
  fz_always(ctx) {
    pdf_drop_obj(ctx, part);
  }
  fz_catch(ctx) {
    fz_rethrow(ctx);
  }
}

// Ends the text object, draws the tags of the removed run that comes next in the log and
// begins a text object again at the same line and text matrices.
void draw_in_place(fz_context* ctx, Filtering& state) {
  pdf_processor* out = state.page_output;
  const Written& w = state.written;
  const float step = *resume_step(w);
  out->op_ET(ctx, out);
  out->op_q(ctx, out);
  to_page_space(ctx, out, w.states.back().ctm);
  state.log.each_removed([&](size_t area) {
    AreaTag& tag = state.rewrite->tags[area];
    if (!tag.drawn) {
      paint_tag(ctx, out, state.rewrite->font_name, tag);
    }
  });
  out->op_Q(ctx, out);
  out->op_BT(ctx, out);
  const fz_matrix& m = w.tos.tlm;
  out->op_Tm(ctx, out, m.a, m.b, m.c, m.d, m.e, m.f);
  if (step != 0) {
    pdf_obj* move = pdf_new_array(ctx, state.doc, 1);
    fz_try(ctx) {
      pdf_array_push_real(ctx, move, step);
      out->op_TJ(ctx, out, move);
    }
    fz_always(ctx) {
      pdf_drop_obj(ctx, move);
    }
    fz_catch(ctx) {
      fz_rethrow(ctx);
    }
  }
}

// Where the log's next decisions are glyphs removed for a tag not drawn yet, writes what
// `shown` holds before element `at` and draws the tags there; the run is then taken.
void draw_removed_run(fz_context* ctx, Filtering& state, const Shown& shown, int& from, int at) {
  bool undrawn = false;
  state.log.each_removed(
      [&](size_t area) { undrawn = undrawn || !state.rewrite->tags[area].drawn; });
  if (undrawn && can_split(state)) {
    write_part(ctx, state, shown, from, at);
    from = at;
    draw_in_place(ctx, state);
  }
  state.log.skip_removed();
}

// Moves the text matrix over a string's glyphs as a reader does, taking one kept decision for
// each glyph that the filter met.
void walk_string(fz_context* ctx, Filtering& state, const unsigned char* bytes, size_t length) {
  Written& w = state.written;
  pdf_text_state& text = w.states.back().text;
  pdf_font_desc* font = text.font;
  if (font == nullptr) {
    state.log.lose();
    return;
  }
  auto* at = const_cast<unsigned char*>(bytes);
  unsigned char* end = at + length;
  while (at < end) {
    unsigned int code = 0;
    const int size = pdf_decode_cmap(font->encoding, at, end, &code);
    const int cid = pdf_lookup_cmap(font->encoding, code);
    if (cid >= 0) {
      fz_matrix trm;
      pdf_tos_make_trm(ctx, &w.tos, &text, font, cid, &trm);
      pdf_tos_move_after_char(ctx, &w.tos);
      state.log.take_kept();
    }
    if (code == 32 && size == 1) {
      w.tos.tm = font->wmode == 1 ? fz_pre_translate(w.tos.tm, 0, text.word_space)
                                  : fz_pre_translate(w.tos.tm, text.word_space * text.scale, 0);
    }
    at += std::max(size, 1);
  }
}

void walk_number(Written& w, float amount) {
  const pdf_text_state& text = w.states.back().text;
  const float step = -amount * text.size * 0.001f;
  const bool vertical = text.font != nullptr && text.font->wmode == 1;
  w.tos.tm = vertical ? fz_pre_translate(w.tos.tm, 0, step)
                      : fz_pre_translate(w.tos.tm, step * text.scale, 0);
}

void show(fz_context* ctx, pdf_processor* proc, const Shown& shown) {
  Filtering& state = state_of(proc);
  const int count = shown.count(ctx);
  int from = 0;
  for (int i = 0; i < count; ++i) {
    if (shown.array == nullptr) {
      draw_removed_run(ctx, state, shown, from, i);
      walk_string(ctx, state, reinterpret_cast<unsigned char*>(shown.string), shown.length);
      continue;
    }
    pdf_obj* item = pdf_array_get(ctx, shown.array, i);
    if (!pdf_is_string(ctx, item)) {
      walk_number(state.written, pdf_to_real(ctx, item));
      continue;
    }
    draw_removed_run(ctx, state, shown, from, i);
    walk_string(ctx, state, reinterpret_cast<unsigned char*>(pdf_to_str_buf(ctx, item)),
                pdf_to_str_len(ctx, item));
  }
  write_part(ctx, state, shown, from, count);
  from = count;
  draw_removed_run(ctx, state, shown, from, count);
}

void splitter_TJ(fz_context* ctx, pdf_processor* proc, pdf_obj* array) {
  show(ctx, proc, Shown{array, nullptr, 0});
}

void splitter_Tj(fz_context* ctx, pdf_processor* proc, char* string, size_t length) {
  show(ctx, proc, Shown{nullptr, string, length});
}

// The filter writes no ' or " (it turns them into T* and Tj); any other writer's are passed
// on, and their text object is no longer split.
void splitter_squote(fz_context* ctx, pdf_processor* proc, char* string, size_t length) {
  state_of(proc).log.lose();
  pass<&pdf_processor::op_squote>(ctx, proc, string, length);
}

void splitter_dquote(fz_context* ctx, pdf_processor* proc, float aw, float ac, char* string,
                     size_t length) {
  state_of(proc).log.lose();
  pass<&pdf_processor::op_dquote>(ctx, proc, aw, ac, string, length);
}

void splitter_q(fz_context* ctx, pdf_processor* proc) {
  Written& w = written_of(proc);
  if (w.states.size() < w.states.capacity()) {
    w.states.push_back(w.states.back());
  } else {
    w.untracked = true;
  }
  pass<&pdf_processor::op_q>(ctx, proc);
}

void splitter_Q(fz_context* ctx, pdf_processor* proc) {
  Written& w = written_of(proc);
  if (w.states.size() > 1) {
    w.states.pop_back();
  }
  pass<&pdf_processor::op_Q>(ctx, proc);
}

void splitter_cm(fz_context* ctx, pdf_processor* proc, float a, float b, float c, float d, float e,
                 float f) {
  fz_matrix& ctm = written_of(proc).states.back().ctm;
  ctm = fz_concat(fz_make_matrix(a, b, c, d, e, f), ctm);
  pass<&pdf_processor::op_cm>(ctx, proc, a, b, c, d, e, f);
}

void splitter_BT(fz_context* ctx, pdf_processor* proc) {
  Written& w = written_of(proc);
  w.in_text = true;
  w.tos.tlm = fz_identity;
  w.tos.tm = fz_identity;
  w.marked_at_text = w.marked;
  pass<&pdf_processor::op_BT>(ctx, proc);
}

void splitter_ET(fz_context* ctx, pdf_processor* proc) {
  written_of(proc).in_text = false;
  pass<&pdf_processor::op_ET>(ctx, proc);
}

// A text-state operator that sets one member as it is written (Tc, Tw, TL, Tr, Ts).
template <auto Member, auto Op, typename Value>
void splitter_set(fz_context* ctx, pdf_processor* proc, Value value) {
  text_of(proc).*Member = value;
  pass<Op>(ctx, proc, value);
}

void splitter_Tz(fz_context* ctx, pdf_processor* proc, float value) {
  text_of(proc).scale = value / 100;
  pass<&pdf_processor::op_Tz>(ctx, proc, value);
}

void splitter_Tf(fz_context* ctx, pdf_processor* proc, const char* name, pdf_font_desc* font,
                 float size) {
  text_of(proc).font = font;
  text_of(proc).size = size;
  pass<&pdf_processor::op_Tf>(ctx, proc, name, font, size);
}

void splitter_Td(fz_context* ctx, pdf_processor* proc, float tx, float ty) {
  pdf_tos_translate(&written_of(proc).tos, tx, ty);
  pass<&pdf_processor::op_Td>(ctx, proc, tx, ty);
}

void splitter_TD(fz_context* ctx, pdf_processor* proc, float tx, float ty) {
  text_of(proc).leading = -ty;
  pdf_tos_translate(&written_of(proc).tos, tx, ty);
  pass<&pdf_processor::op_TD>(ctx, proc, tx, ty);
}

void splitter_Tm(fz_context* ctx, pdf_processor* proc, float a, float b, float c, float d, float e,
                 float f) {
  pdf_tos_set_matrix(&written_of(proc).tos, a, b, c, d, e, f);
  pass<&pdf_processor::op_Tm>(ctx, proc, a, b, c, d, e, f);
}

void splitter_Tstar(fz_context* ctx, pdf_processor* proc) {
  pdf_tos_newline(&written_of(proc).tos, text_of(proc).leading);
  pass<&pdf_processor::op_Tstar>(ctx, proc);
}

void splitter_BDC(fz_context* ctx, pdf_processor* proc, const char* tag, pdf_obj* raw,
                  pdf_obj* cooked) {
  ++written_of(proc).marked;
  pass<&pdf_processor::op_BDC>(ctx, proc, tag, raw, cooked);
}

void splitter_BMC(fz_context* ctx, pdf_processor* proc, const char* tag) {
  ++written_of(proc).marked;
  pass<&pdf_processor::op_BMC>(ctx, proc, tag);
}

void splitter_EMC(fz_context* ctx, pdf_processor* proc) {
  --written_of(proc).marked;
  pass<&pdf_processor::op_EMC>(ctx, proc);
}

// The filter has met a form's glyphs before it writes the form: they are not the page's.
void splitter_Do_form(fz_context* ctx, pdf_processor* proc, const char* name, pdf_obj* form,
                      pdf_obj* page_resources) {
  state_of(proc).log.clear();
  pass<&pdf_processor::op_Do_form>(ctx, proc, name, form, page_resources);
}

pdf_processor* new_splitter(fz_context* ctx, pdf_processor* next, Filtering* state) {
  auto* splitter = new_relay<Splitter>(ctx, next);
  splitter->state = state;
  pdf_processor& p = splitter->relay.super;
  p.op_q = splitter_q;
  p.op_Q = splitter_Q;
  p.op_cm = splitter_cm;
  p.op_BT = splitter_BT;
  p.op_ET = splitter_ET;
  p.op_Tc = splitter_set<&pdf_text_state::char_space, &pdf_processor::op_Tc, float>;
  p.op_Tw = splitter_set<&pdf_text_state::word_space, &pdf_processor::op_Tw, float>;
  p.op_Tz = splitter_Tz;
  p.op_TL = splitter_set<&pdf_text_state::leading, &pdf_processor::op_TL, float>;
  p.op_Tf = splitter_Tf;
  p.op_Tr = splitter_set<&pdf_text_state::render, &pdf_processor::op_Tr, int>;
  p.op_Ts = splitter_set<&pdf_text_state::rise, &pdf_processor::op_Ts, float>;
  p.op_Td = splitter_Td;
  p.op_TD = splitter_TD;
  p.op_Tm = splitter_Tm;
  p.op_Tstar = splitter_Tstar;
  p.op_TJ = splitter_TJ;
  p.op_Tj = splitter_Tj;
  p.op_squote = splitter_squote;
  p.op_dquote = splitter_dquote;
  p.op_BDC = splitter_BDC;
  p.op_BMC = splitter_BMC;
  p.op_EMC = splitter_EMC;
  p.op_Do_form = splitter_Do_form;
  return &p;
}

}  // namespace

void rewrite_page(fz_context* ctx, pdf_document* doc, pdf_page* page, PageRewrite& rewrite) {
  fz_buffer* buffer = nullptr;
  pdf_processor* output = nullptr;
  pdf_processor* splitter = nullptr;
  pdf_processor* filter = nullptr;
  pdf_processor* front = nullptr;
  pdf_obj* resources = nullptr;
  pdf_obj* contents = nullptr;
  fz_var(buffer);
  fz_var(output);
  fz_var(splitter);
  fz_var(filter);
  fz_var(front);
  fz_var(resources);
  fz_var(contents);
  Filtering state(&rewrite, doc);
  pdf_filter_options options;
  std::memset(&options, 0, sizeof options);
  options.opaque = &state;
  options.text_filter = remove_text;
  options.image_filter = remove_image;
  options.after_text_object = draw_tags;
  // Forms are filtered per use, as the areas lie on this page.
  options.instance_forms = 1;
  options.sanitize = 1;
  options.ascii = 1;
  fz_try(ctx) {
    pdf_obj* old_resources = pdf_page_resources(ctx, page);
    buffer = fz_new_buffer(ctx, 4096);
    output = pdf_new_buffer_processor(ctx, buffer, 1);
    state.page_output = output;
    splitter = new_splitter(ctx, output, &state);
    state.splitter = splitter;
    resources = pdf_new_dict(ctx, doc, 4);
    filter = pdf_new_filter_processor(ctx, doc, splitter, old_resources, resources, -1, fz_identity,
                                      &options);
    front = new_front(ctx, filter, rewrite.keep_marked_content_text, &state.log);
    pdf_process_contents(ctx, front, doc, old_resources, pdf_page_contents(ctx, page), nullptr);
    pdf_close_processor(ctx, front);
    pdf_close_processor(ctx, filter);
    pdf_close_processor(ctx, splitter);
    pdf_close_processor(ctx, output);
    if (!rewrite.tags.empty()) {
      pdf_obj* fonts = pdf_dict_get(ctx, resources, PDF_NAME(Font));
      if (!pdf_is_dict(ctx, fonts)) {
        fonts = pdf_dict_put_dict(ctx, resources, PDF_NAME(Font), 1);
      }
      pdf_dict_puts(ctx, fonts, rewrite.font_name.c_str(), rewrite.font);
    }
    contents = pdf_add_stream(ctx, doc, buffer, nullptr, 0);
    pdf_dict_put(ctx, page->obj, PDF_NAME(Contents), contents);
    pdf_dict_put(ctx, page->obj, PDF_NAME(Resources), resources);
  }
  fz_always(ctx) {
    pdf_drop_obj(ctx, contents);
    pdf_drop_obj(ctx, resources);
    pdf_drop_processor(ctx, front);
    pdf_drop_processor(ctx, filter);
    pdf_drop_processor(ctx, splitter);
    pdf_drop_processor(ctx, output);
    fz_drop_buffer(ctx, buffer);
  }
  fz_catch(ctx) {
    fz_rethrow(ctx);
  }
}

}  // namespace vardelin::pdf::detail
