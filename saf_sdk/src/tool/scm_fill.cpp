/* The filling of the soft module. */
#include "tool/scm_fill.h"

ScmFillCtx scm_fill_ctx;
