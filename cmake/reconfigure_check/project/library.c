/* Returns the fixed value 42, taking no input and keeping no state. */
int Check_answer(void) { return 42; }
