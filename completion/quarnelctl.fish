# SPDX-License-Identifier: Apache-2.0
# fish completion for quarnelctl(1).
#
# Completes the command words, each command's options, service names for
# `status`, `wait`, `describe` and `call`, and for `call` the method names and
# NAME= of each parameter from the service's live description. Names come
# from the live registry through quarnel-names, which asks the registry for
# its list and nothing else; methods and parameters from quarnel-names
# --service, which asks that one service for its description. Each gets
# 100 ms, and with no registry (or a slow one) nothing is offered.
#
# The install replaces the path below with the installed quarnel-names.

set -g __quarnelctl_names_program '@QUARNEL_NAMES_PROGRAM@'

function __quarnelctl_service_names
    test -x $__quarnelctl_names_program; or return
    timeout -k 0.05 0.1 $__quarnelctl_names_program 2>/dev/null
end

# Prints the command word given so far, then the arguments after it, one
# per line (nothing before the command word).
function __quarnelctl_words
    set -l skip 0
    for word in (commandline -opc)[2..-1]
        if test $skip -eq 1
            set skip 0
        else if contains -- $word --timeout --args --count
            set skip 1
        else if not string match -q -- '-*' $word
            echo $word
        end
    end
end

# Prints the command word given so far and how many arguments follow it
# ("none 0" before the command word).
function __quarnelctl_state
    set -l words (__quarnelctl_words)
    if test (count $words) -eq 0
        echo none 0
    else
        echo $words[1] (math (count $words) - 1)
    end
end

function __quarnelctl_wants_name
    set -l state (string split ' ' (__quarnelctl_state))
    test $state[1] = wait; or begin; contains $state[1] status describe call; and test $state[2] -eq 0; end
end

function __quarnelctl_methods
    set -l words (__quarnelctl_words)
    test -x $__quarnelctl_names_program; or return
    timeout -k 0.05 0.1 $__quarnelctl_names_program --service $words[2] 2>/dev/null
end

# NAME= for each parameter not given yet.
function __quarnelctl_parameters
    set -l words (__quarnelctl_words)
    test -x $__quarnelctl_names_program; or return
    set -l given (string replace -r '=.*' '' -- $words[4..-1])
    for parameter in (timeout -k 0.05 0.1 $__quarnelctl_names_program --service $words[2] --method $words[3] 2>/dev/null)
        string match -q -- '--*' $parameter; and continue
        contains -- $parameter $given; or echo $parameter=
    end
end

# Whether the method named takes objects, for which --follow passes
# listeners.
function __quarnelctl_follows
    set -l words (__quarnelctl_words)
    test (count $words) -ge 3; and test -x $__quarnelctl_names_program; or return 1
    contains -- --follow (timeout -k 0.05 0.1 $__quarnelctl_names_program --service $words[2] --method $words[3] 2>/dev/null)
end

complete -c quarnelctl -f
complete -c quarnelctl -n 'test (__quarnelctl_state) = "none 0"' -l help -d 'Show the commands and options'
complete -c quarnelctl -n 'test (__quarnelctl_state) = "none 0"' -l version -d 'Show the version'
complete -c quarnelctl -n 'test (__quarnelctl_state) = "none 0"' -a list -d 'List every name with its interface, pid and uid'
complete -c quarnelctl -n 'test (__quarnelctl_state) = "none 0"' -a status -d 'Show one service'
complete -c quarnelctl -n 'test (__quarnelctl_state) = "none 0"' -a wait -d 'Wait until every name is registered'
complete -c quarnelctl -n 'test (__quarnelctl_state) = "none 0"' -a watch -d 'Print registrations and removals as they happen'
complete -c quarnelctl -n 'test (__quarnelctl_state) = "none 0"' -a describe -d 'Show the interface description a service sends'
complete -c quarnelctl -n 'test (__quarnelctl_state) = "none 0"' -a call -d 'Call a method by name'
complete -c quarnelctl -n 'string match -qr "^(list|status|watch|describe|call) " (__quarnelctl_state)' -l json -d 'JSON output'
complete -c quarnelctl -n 'string match -qr "^wait " (__quarnelctl_state)' -l timeout -x -d 'Give up after SECONDS'
complete -c quarnelctl -n 'string match -qr "^call " (__quarnelctl_state)' -l args -x -d 'Arguments as a JSON object, - for standard input'
complete -c quarnelctl -n 'string match -qr "^call " (__quarnelctl_state)' -l timeout -x -d 'The call\'s deadline in SECONDS'
complete -c quarnelctl -n '__quarnelctl_follows' -l follow -d 'Pass listeners and print the calls they receive'
complete -c quarnelctl -n '__quarnelctl_follows' -l count -x -d 'Stop following after N calls'
complete -c quarnelctl -n '__quarnelctl_wants_name' -a '(__quarnelctl_service_names)' -d Service
complete -c quarnelctl -n 'test (__quarnelctl_state) = "call 1"' -a '(__quarnelctl_methods)' -d Method
complete -c quarnelctl -n 'string match -qr "^call ([2-9]|[1-9][0-9]+)\$" (__quarnelctl_state)' -a '(__quarnelctl_parameters)' -d Parameter
