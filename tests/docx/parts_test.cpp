// The package layer: the hardened XML parser and the bounded ZIP reader.

#include <gtest/gtest.h>

#include "docx/package_builder.h"
#include "docx/xml.h"
#include "docx/zip_reader.h"
#include "testing/temp_dir.h"

namespace vardelin::docx {
namespace {

using testing::zip_archive;

class HardenedXmlTest : public vardelin::testing::TempDir {};

TEST_F(HardenedXmlTest, RefusesEntityDeclarationsAndExternalReferences) {
  const std::string secret = write("secret.txt", "Jean Dupont").string();
  struct Case {
    const char* name;
    std::string xml;
  };
  const Case cases[] = {
      {"internal entity", R"(<!DOCTYPE a [<!ENTITY e "Jean">]><a>&e;</a>)"},
      {"entity declared but unused", R"(<?xml version="1.0"?><!DOCTYPE a [<!ENTITY e "x">]><a/>)"},
      {"exponential expansion",
       R"(<!DOCTYPE a [<!ENTITY l0 "ha"><!ENTITY l1 "&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;">)"
       R"(<!ENTITY l2 "&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;"><!ENTITY l3 "&l2;&l2;&l2;&l2;&l2;">]>)"
       R"(<a>&l3;&l3;&l3;&l3;&l3;&l3;</a>)"},
      {"external entity", "<!DOCTYPE a [<!ENTITY e SYSTEM \"file://" + secret + "\">]><a>&e;</a>"},
      {"parameter entity", R"(<!DOCTYPE a [<!ENTITY % p "<!ENTITY e 'x'>"> %p;]><a/>)"},
      {"unparsed entity",
       R"(<!DOCTYPE a [<!NOTATION n SYSTEM "n"><!ENTITY u SYSTEM "u.png" NDATA n>]><a/>)"},
      {"external DTD", "<!DOCTYPE a SYSTEM \"file://" + secret + "\"><a/>"},
      {"public DTD", R"(<!DOCTYPE a PUBLIC "-//X//DTD X//EN" "http://127.0.0.1:9/x.dtd"><a/>)"},
  };
  ::testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse_xml(c.xml);
      ADD_FAILURE() << "parsed";
    } catch (const XmlError& e) {
      EXPECT_EQ(e.failure(), XmlFailure::refused);
    }
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(HardenedXmlTest, ParsesPlainPartsAndRejectsMalformedOnesSilently) {
  struct Case {
    const char* name;
    std::string xml;
    bool well_formed;
  };
  const Case cases[] = {
      {"predefined entities and character references",
       R"(<?xml version="1.0" encoding="UTF-8"?><a b="&quot;">&amp;&#233;<![CDATA[<x>]]></a>)",
       true},
      {"document type without declarations", "<!DOCTYPE a><a/>", true},
      {"element declarations only", "<!DOCTYPE a [<!ELEMENT a ANY>]><a/>", true},
      {"unclosed element", "<a><b></a>", false},
      {"undeclared entity", "<a>&nom;</a>", false},
      {"not XML", "Jean Dupont", false},
      {"nothing", "", false},
  };
  ::testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const XmlDocument doc = parse_xml(c.xml);
      EXPECT_TRUE(c.well_formed);
    } catch (const XmlError& e) {
      EXPECT_FALSE(c.well_formed);
      EXPECT_EQ(e.failure(), XmlFailure::malformed);
    }
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const XmlDocument doc = parse_xml(cases[0].xml);
  std::string text;
  append_text_children(xmlDocGetRootElement(doc.get()), text);
  EXPECT_EQ(text, "&\xC3\xA9<x>");
}

ZipFailure failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const ZipError& e) {
    return e.failure();
  }
  ADD_FAILURE() << "no failure";
  return ZipFailure::other;
}

TEST(ZipReaderTest, ListsAndReadsEntries) {
  const std::string bytes =
      zip_archive({{"word/b.xml", "<b/>"}, {"word/a.xml", std::string(70000, 'a')}});
  const ZipReader zip(bytes);
  EXPECT_EQ(zip.names(), (std::vector<std::string>{"word/b.xml", "word/a.xml"}));
  EXPECT_TRUE(zip.contains("word/a.xml"));
  EXPECT_FALSE(zip.contains("word/A.xml"));
  EXPECT_EQ(zip.read("word/a.xml"), std::string(70000, 'a'));
  EXPECT_EQ(failure_of([&] { zip.read("word/c.xml"); }), ZipFailure::other);
}

TEST(ZipReaderTest, ClassifiesFailures) {
  std::string corrupt = zip_archive({{"word/footer1.xml", std::string(5000, 'x') + "fin"}});
  // Inside the deflated data of the only entry, after its 30-byte header and name.
  for (std::size_t i = 30 + 16 + 2; i < 30 + 16 + 8; ++i) {
    corrupt[i] = static_cast<char>(corrupt[i] ^ 0x55);
  }
  const std::string lying =
      testing::bomb_archive({}, "word/document.xml", std::uint64_t{4} << 20, 100);
  const std::string honest =
      testing::bomb_archive({}, "word/document.xml", std::uint64_t{1} << 20, 1 << 20);
  EXPECT_EQ(failure_of([] { ZipReader zip("Ceci n'est pas une archive."); }), ZipFailure::not_zip);
  EXPECT_EQ(failure_of([] { ZipReader zip(std::string(OLE_SIGNATURE) + std::string(504, '\0')); }),
            ZipFailure::not_zip);
  EXPECT_EQ(failure_of([&] { ZipReader(corrupt).read("word/footer1.xml"); }), ZipFailure::damaged);
  EXPECT_EQ(failure_of([&] { ZipReader(lying).read("word/document.xml", 1 << 20); }),
            ZipFailure::too_large);
  EXPECT_EQ(failure_of([&] { ZipReader(honest).read("word/document.xml", (1 << 20) - 1); }),
            ZipFailure::too_large);
  EXPECT_EQ(ZipReader(honest).read("word/document.xml", 1 << 20), std::string(1 << 20, '\0'));
}

}  // namespace
}  // namespace vardelin::docx
