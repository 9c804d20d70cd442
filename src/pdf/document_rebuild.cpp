#include "pdf/document_rebuild.h"

#include <algorithm>
#include <array>

namespace vardelin::pdf::detail {

namespace {

void strip_page(fz_context* ctx, pdf_page* page) {
  for (pdf_annot* widget = pdf_first_widget(ctx, page); widget != nullptr;
       widget = pdf_first_widget(ctx, page)) {
    pdf_delete_annot(ctx, page, widget);
  }
  while (page->links != nullptr) {
    pdf_delete_link(ctx, page, page->links);
  }
  for (pdf_annot* annot = pdf_first_annot(ctx, page); annot != nullptr;
       annot = pdf_first_annot(ctx, page)) {
    pdf_delete_annot(ctx, page, annot);
  }
}

// Keeps only the entries of `dict` named in `keep`.
template <size_t N>
void keep_only(fz_context* ctx, pdf_obj* dict, const std::array<pdf_obj*, N>& keep) {
  for (int i = pdf_dict_len(ctx, dict) - 1; i >= 0; --i) {
    pdf_obj* key = pdf_dict_get_key(ctx, dict, i);
    if (std::find(keep.begin(), keep.end(), key) == keep.end()) {
      pdf_dict_del(ctx, dict, key);
    }
  }
}

// Each page states its boxes and turn on itself, as the page-tree nodes that it inherits them
// from are about to lose them.
void state_inherited_geometry(fz_context* ctx, pdf_document* doc) {
  for (int number = 0, n = pdf_count_pages(ctx, doc); number < n; ++number) {
    pdf_obj* page = pdf_lookup_page_obj(ctx, doc, number);
    for (pdf_obj* key : {PDF_NAME(MediaBox), PDF_NAME(CropBox), PDF_NAME(Rotate)}) {
      pdf_obj* value = pdf_dict_get_inheritable(ctx, page, key);
      if (value != nullptr) {
        pdf_dict_put(ctx, page, key, value);
      }
    }
  }
}

// Keeps of each page what showing it needs, and of the page tree's nodes only the tree. Each
// node is visited once: it is marked, and left marked.
void keep_page_tree_only(fz_context* ctx, pdf_document* doc) {
  const std::array<pdf_obj*, 9> page_keys = {
      PDF_NAME(Type),     PDF_NAME(Parent),   PDF_NAME(MediaBox),
      PDF_NAME(CropBox),  PDF_NAME(Rotate),   PDF_NAME(Resources),
      PDF_NAME(Contents), PDF_NAME(UserUnit), PDF_NAME(Group)};
  const std::array<pdf_obj*, 4> node_keys = {PDF_NAME(Type), PDF_NAME(Parent), PDF_NAME(Kids),
                                             PDF_NAME(Count)};
  for (int number = 0, n = pdf_count_pages(ctx, doc); number < n; ++number) {
    pdf_obj* page = pdf_lookup_page_obj(ctx, doc, number);
    keep_only(ctx, page, page_keys);
    for (pdf_obj* node = pdf_dict_get(ctx, page, PDF_NAME(Parent)); node != nullptr;
         node = pdf_dict_get(ctx, node, PDF_NAME(Parent))) {
      if (pdf_mark_obj(ctx, node)) {
        break;
      }
      keep_only(ctx, node, node_keys);
    }
  }
}

// Unmarks the nodes that keep_page_tree_only marked.
void unmark_page_tree(fz_context* ctx, pdf_document* doc) {
  for (int number = 0, n = pdf_count_pages(ctx, doc); number < n; ++number) {
    pdf_obj* page = pdf_lookup_page_obj(ctx, doc, number);
    for (pdf_obj* node = pdf_dict_get(ctx, page, PDF_NAME(Parent)); node != nullptr;
         node = pdf_dict_get(ctx, node, PDF_NAME(Parent))) {
      if (!pdf_obj_marked(ctx, node)) {
        break;
      }
      pdf_unmark_obj(ctx, node);
    }
  }
}

// A page keeps what showing it needs: its boxes and turn stated on itself, its own resources
// and content. Everything else (annotations, actions, metadata, /PieceInfo, thumbnails,
// structure links) goes, and the page tree's nodes keep only the tree.
void rebuild_pages(fz_context* ctx, pdf_document* doc) {
  state_inherited_geometry(ctx, doc);
  keep_page_tree_only(ctx, doc);
  unmark_page_tree(ctx, doc);
}

// The catalogue is made anew from what the copy needs: its pages and, when the content still
// refers to optional content groups, the groups without their names, all shown. Outline,
// forms, names, page labels, structure tree, metadata, actions and the producer's own keys are
// left behind; so are the trailer's entries other than the root and the identifier.
void rebuild_catalogue(fz_context* ctx, pdf_document* doc) {
  pdf_obj* trailer = pdf_trailer(ctx, doc);
  pdf_obj* root = pdf_dict_get(ctx, trailer, PDF_NAME(Root));
  pdf_obj* groups = pdf_dict_getp(ctx, root, "OCProperties/OCGs");
  pdf_obj* catalogue = pdf_new_dict(ctx, doc, 3);
  fz_try(ctx) {
    pdf_dict_put(ctx, catalogue, PDF_NAME(Type), PDF_NAME(Catalog));
    pdf_dict_put(ctx, catalogue, PDF_NAME(Pages), pdf_dict_get(ctx, root, PDF_NAME(Pages)));
    if (pdf_is_array(ctx, groups)) {
      const std::array<pdf_obj*, 1> group_keys = {PDF_NAME(Type)};
      for (int i = 0, n = pdf_array_len(ctx, groups); i < n; ++i) {
        pdf_obj* group = pdf_array_get(ctx, groups, i);
        if (pdf_is_dict(ctx, group)) {
          keep_only(ctx, group, group_keys);
          pdf_dict_put_text_string(ctx, group, PDF_NAME(Name), "");
        }
      }
      pdf_obj* properties = pdf_dict_put_dict(ctx, catalogue, PDF_NAME(OCProperties), 2);
      pdf_dict_put(ctx, properties, PDF_NAME(OCGs), groups);
      pdf_obj* config = pdf_dict_put_dict(ctx, properties, PDF_NAME(D), 1);
      pdf_dict_put(ctx, config, PDF_NAME(BaseState), PDF_NAME(ON));
    }
    if (pdf_is_indirect(ctx, root)) {
      pdf_update_object(ctx, doc, pdf_to_num(ctx, root), catalogue);
    } else {
      pdf_dict_put(ctx, trailer, PDF_NAME(Root), catalogue);
    }
  }
  fz_always(ctx) {
    pdf_drop_obj(ctx, catalogue);
  }
  fz_catch(ctx) {
    fz_rethrow(ctx);
  }
  const std::array<pdf_obj*, 3> trailer_keys = {PDF_NAME(Root), PDF_NAME(Size), PDF_NAME(ID)};
  keep_only(ctx, trailer, trailer_keys);
}

// One object's metadata and private data removed. Its own function, so that no loop variable
// lives in the frame of fz_try's setjmp (which an optimiser may keep in a clobbered register).
void strip_one_object(fz_context* ctx, pdf_document* doc, int num) {
  pdf_obj* ref = pdf_new_indirect(ctx, doc, num, 0);
  fz_try(ctx) {
    pdf_obj* obj = pdf_resolve_indirect(ctx, ref);
    if (pdf_is_dict(ctx, obj)) {
      pdf_dict_del(ctx, obj, PDF_NAME(Metadata));
      pdf_dict_dels(ctx, obj, "PieceInfo");
    }
  }
  fz_always(ctx) {
    pdf_drop_obj(ctx, ref);
  }
  fz_catch(ctx) {
    fz_rethrow(ctx);
  }
}

// Metadata and private application data may hang from any object (an image, a font, a form):
// they go wherever they are.
void strip_object_data(fz_context* ctx, pdf_document* doc) {
  for (int num = 1, n = pdf_xref_len(ctx, doc); num < n; ++num) {
    strip_one_object(ctx, doc, num);
  }
}

}  // namespace

void strip_leaks(const OpenDocument& doc) {
  fz_context* ctx = doc.ctx();
  for (int number = 0; number < doc.page_count(); ++number) {
    PagePtr page = doc.load_page(number);
    pdf_page* raw = page.get();
    guarded(ctx, UNREADABLE, [&] { strip_page(ctx, raw); });
  }
  pdf_document* pdf = doc.pdf();
  guarded(ctx, UNREADABLE, [&] {
    rebuild_pages(ctx, pdf);
    rebuild_catalogue(ctx, pdf);
    strip_object_data(ctx, pdf);
  });
}

std::string save(const OpenDocument& doc, size_t size_hint) {
  fz_context* ctx = doc.ctx();
  BufferPtr buffer =
      own(ctx, guarded(ctx, UNREADABLE, [&] { return fz_new_buffer(ctx, size_hint + 1024); }));
  OutputPtr output = own(
      ctx, guarded(ctx, UNREADABLE, [&] { return fz_new_output_with_buffer(ctx, buffer.get()); }));
  pdf_write_options options{};
  options.do_garbage = 4;
  options.do_compress = 1;
  options.do_clean = 1;
  options.dont_regenerate_id = 1;
  // Keeping the input's encryption while collecting garbage writes a corrupt file.
  options.do_encrypt = PDF_ENCRYPT_NONE;
  pdf_document* pdf = doc.pdf();
  guarded(ctx, UNREADABLE, [&] {
    pdf_write_document(ctx, pdf, output.get(), &options);
    fz_close_output(ctx, output.get());
  });
  unsigned char* data = nullptr;
  const size_t length = fz_buffer_storage(ctx, buffer.get(), &data);
  return std::string(reinterpret_cast<const char*>(data), length);
}

}  // namespace vardelin::pdf::detail
