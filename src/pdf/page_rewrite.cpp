#include "pdf/page_rewrite.h"

#include <cstring>
#include <type_traits>

namespace vardelin::pdf::detail {

namespace {

// A processor placed before MuPDF's content filter: it hands every operator on unchanged,
// except that it drops the content of optional-content groups hidden for viewing (the
// interpreter counts the hidden depth, each processor skips), starts each text object from a
// known text matrix (the 1.21 filter carries the position of a text object it removed whole
// into the next one) and takes the replacement texts out of marked content.
struct Front {
  pdf_processor super;
  pdf_processor* next;
  bool keep_marked_content_text;
};

pdf_processor* next_of(pdf_processor* proc) {
  return reinterpret_cast<Front*>(proc)->next;
}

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
  pdf_processor* next = front->next;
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

void front_END(fz_context* ctx, pdf_processor* proc) {
  pdf_processor* next = next_of(proc);
  if (next->op_END) {
    next->op_END(ctx, next);
  }
}

void front_BT(fz_context* ctx, pdf_processor* proc) {
  if (proc->hidden > 0) {
    return;
  }
  pdf_processor* next = next_of(proc);
  next->op_BT(ctx, next);
  next->op_Tm(ctx, next, 1, 0, 0, 1, 0, 0);
}

pdf_processor* new_front(fz_context* ctx, pdf_processor* next, bool keep_marked_content_text) {
  auto* front = static_cast<Front*>(pdf_new_processor(ctx, sizeof(Front)));
  front->next = next;
  front->keep_marked_content_text = keep_marked_content_text;
  pdf_processor& p = front->super;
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
#undef VARDELIN_FORWARD
  p.op_BT = front_BT;
  p.op_BDC = front_BDC;
  p.op_DP = front_DP;
  p.op_EMC = front_EMC;
  p.op_END = front_END;
  p.usage = "View";
  return &front->super;
}

// State shared by the filter's callbacks for one page.
struct Filtering {
  PageRewrite* rewrite;
  // The processor that writes the page's own content; tags are drawn only there, since a
  // form's instance has resources of its own.
  pdf_processor* page_output;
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
    return 1;
  }
  for (AreaTag& tag : state->rewrite->tags) {
    if (contains(tag.area, centre)) {
      tag.touched = true;
      return 1;
    }
  }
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

// Paints each area black and writes its tag in white, in the page's own coordinates: `ctm`
// takes the current user space there, so its inverse brings the drawing back.
void draw_tags(fz_context* ctx, void* opaque, pdf_document*, pdf_processor* chain, fz_matrix ctm) {
  auto* state = static_cast<Filtering*>(opaque);
  if (chain != state->page_output) {
    return;
  }
  bool any = false;
  for (AreaTag& tag : state->rewrite->tags) {
    any = any || (tag.touched && !tag.drawn);
  }
  if (!any) {
    return;
  }
  const fz_matrix back = fz_invert_matrix(ctm);
  chain->op_cm(ctx, chain, back.a, back.b, back.c, back.d, back.e, back.f);
  for (AreaTag& tag : state->rewrite->tags) {
    if (!tag.touched || tag.drawn) {
      continue;
    }
    tag.drawn = true;
    const fz_rect& a = tag.area;
    chain->op_rg(ctx, chain, 0, 0, 0);
    chain->op_re(ctx, chain, a.x0, a.y0, a.x1 - a.x0, a.y1 - a.y0);
    chain->op_f(ctx, chain);
    chain->op_rg(ctx, chain, 1, 1, 1);
    chain->op_BT(ctx, chain);
    chain->op_Tf(ctx, chain, state->rewrite->font_name.c_str(), nullptr,
                 static_cast<float>(tag.size));
    const fz_matrix& m = tag.text_matrix;
    chain->op_Tm(ctx, chain, m.a, m.b, m.c, m.d, m.e, m.f);
    chain->op_Tj(ctx, chain, tag.text.data(), tag.text.size());
    chain->op_ET(ctx, chain);
  }
}

}  // namespace

void rewrite_page(fz_context* ctx, pdf_document* doc, pdf_page* page, PageRewrite& rewrite,
                  fz_cookie* cookie) {
  fz_buffer* buffer = nullptr;
  pdf_processor* output = nullptr;
  pdf_processor* filter = nullptr;
  pdf_processor* front = nullptr;
  pdf_obj* resources = nullptr;
  pdf_obj* contents = nullptr;
  fz_var(buffer);
  fz_var(output);
  fz_var(filter);
  fz_var(front);
  fz_var(resources);
  fz_var(contents);
  Filtering state{&rewrite, nullptr};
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
    resources = pdf_new_dict(ctx, doc, 4);
    filter = pdf_new_filter_processor(ctx, doc, output, old_resources, resources, -1, fz_identity,
                                      &options);
    front = new_front(ctx, filter, rewrite.keep_marked_content_text);
    pdf_process_contents(ctx, front, doc, old_resources, pdf_page_contents(ctx, page), cookie);
    pdf_close_processor(ctx, front);
    pdf_close_processor(ctx, filter);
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
    pdf_drop_processor(ctx, output);
    fz_drop_buffer(ctx, buffer);
  }
  fz_catch(ctx) {
    fz_rethrow(ctx);
  }
}

}  // namespace vardelin::pdf::detail
