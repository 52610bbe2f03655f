#include "editors/memo_edit.h"
