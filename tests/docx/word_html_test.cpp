#include "docx/word_html.h"

#include <gtest/gtest.h>
int placeholder_word_html = 0;
