#!/bin/sh
# Stands in for the session window program: keeps its arguments, its descriptors and its launch
# request, answers with the next line of $FAKE_SESSION_DIR/replies,
# then stays running for a while.
dir="${FAKE_SESSION_DIR:?}"
n=1
while [ -e "$dir/args-$n" ]; do n=$((n + 1)); done
# The descriptors it was given (the shell's own script descriptor aside, these are all
# inherited), listed by a child so that the shell opens nothing for the listing itself.
ls -l "/proc/$$/fd" > "$dir/fds-$n" &
wait $!
printf '%s\n' "$@" > "$dir/args-$n"
IFS= read -r request
printf '%s\n' "$request" > "$dir/request-$n"
echo $$ > "$dir/pid-$n"
reply=$(sed -n "${n}p" "$dir/replies")
[ -n "$reply" ] && printf '%s\n' "$reply"
exec sleep 30 </dev/null >/dev/null
