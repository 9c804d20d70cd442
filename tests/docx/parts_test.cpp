#include "docx/xml.h"
