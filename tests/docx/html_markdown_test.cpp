#include "docx/html_markdown.h"
