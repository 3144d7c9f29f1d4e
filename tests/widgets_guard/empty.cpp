// Returns 0 and does nothing else; its only code is that constant.
int widgetsGuardProbe()
{
    return 0;
}
