# SPDX-License-Identifier: Apache-2.0
# fish completion for quarnelctl(1).
#
# Completes the command words, each command's options, and service names for
# `status` and `wait`. Names come from the live registry through
# quarnel-names, which asks the registry for its list and nothing else; it
# gets 100 ms, and with no registry (or a slow one) nothing is offered.
#
# The install replaces the path below with the installed quarnel-names.

set -g __quarnelctl_names_program '@QUARNEL_NAMES_PROGRAM@'

function __quarnelctl_service_names
    test -x $__quarnelctl_names_program; or return
    timeout -k 0.05 0.1 $__quarnelctl_names_program 2>/dev/null
end

# Prints the command word given so far and how many arguments follow it
# ("none 0" before the command word).
function __quarnelctl_state
    set -l words (commandline -opc)
    set -l command none
    set -l arguments 0
    set -l skip 0
    for word in $words[2..-1]
        if test $skip -eq 1
            set skip 0
        else if test "$word" = --timeout
            set skip 1
        else if string match -q -- '-*' $word
        else if test $command = none
            set command $word
        else
            set arguments (math $arguments + 1)
        end
    end
    echo $command $arguments
end

function __quarnelctl_wants_name
    set -l state (string split ' ' (__quarnelctl_state))
    test $state[1] = wait; or begin; test $state[1] = status; and test $state[2] -eq 0; end
end

complete -c quarnelctl -f
complete -c quarnelctl -n 'test (__quarnelctl_state) = "none 0"' -l help -d 'Show the commands and options'
complete -c quarnelctl -n 'test (__quarnelctl_state) = "none 0"' -l version -d 'Show the version'
complete -c quarnelctl -n 'test (__quarnelctl_state) = "none 0"' -a list -d 'List every name with its interface, pid and uid'
complete -c quarnelctl -n 'test (__quarnelctl_state) = "none 0"' -a status -d 'Show one service'
complete -c quarnelctl -n 'test (__quarnelctl_state) = "none 0"' -a wait -d 'Wait until every name is registered'
complete -c quarnelctl -n 'test (__quarnelctl_state) = "none 0"' -a watch -d 'Print registrations and removals as they happen'
complete -c quarnelctl -n 'string match -qr "^(list|status|watch) " (__quarnelctl_state)' -l json -d 'JSON output'
complete -c quarnelctl -n 'string match -qr "^wait " (__quarnelctl_state)' -l timeout -x -d 'Give up after SECONDS'
complete -c quarnelctl -n '__quarnelctl_wants_name' -a '(__quarnelctl_service_names)' -d Service
