# SPDX-License-Identifier: Apache-2.0
# fish completion for quarnel(1).
#
# Completes the option -h, the command words, the argument words of `call`
# (i32 s16 null intent), the intent keys (action= data= ...), and service
# names for `check` and `call`. Names come from the live registry through
# quarnel-names, which asks the registry for its list and nothing else; it
# gets 100 ms, and with no registry (or a slow one) nothing is offered.
#
# The install replaces the path below with the installed quarnel-names.

set -g __quarnel_names_program '@QUARNEL_NAMES_PROGRAM@'

function __quarnel_service_names
    test -x $__quarnel_names_program; or return
    timeout -k 0.05 0.1 $__quarnel_names_program 2>/dev/null
end

# Prints what the word under the cursor is, from the words before it:
# "command", "name" (the SERVICE of check or call), "code", "value" (after
# i32 or s16), "word" (an argument word of call), "key" (after intent) or
# "none".
function __quarnel_position
    set -l words (commandline -opc)
    set -l c 2
    while test $c -le (count $words); and string match -q -- '-*' $words[$c]
        set c (math $c + 1)
    end
    set -l n (count $words)
    if test $c -gt $n
        echo command
        return
    end
    switch $words[$c]
        case check
            test $n -eq $c; and echo name; or echo none
        case call
            if test $n -eq $c
                echo name
            else if test $n -eq (math $c + 1)
                echo code
            else
                set -l expect word
                for i in (seq (math $c + 3) $n)
                    if test $expect = value
                        set expect word
                        continue
                    end
                    switch $words[$i]
                        case i32 s16
                            set expect value
                        case intent
                            echo key
                            return
                    end
                end
                echo $expect
            end
        case '*'
            echo none
    end
end

complete -c quarnel -f
complete -c quarnel -n 'test (__quarnel_position) = command' -s h -d 'Show the usage text'
complete -c quarnel -n 'test (__quarnel_position) = command' -a list -d 'List the registered services with their interface names'
complete -c quarnel -n 'test (__quarnel_position) = command' -a check -d 'Tell whether a service is registered'
complete -c quarnel -n 'test (__quarnel_position) = command' -a call -d 'Send one transaction to a service and print the reply'
complete -c quarnel -n 'test (__quarnel_position) = name' -a '(__quarnel_service_names)' -d Service
complete -c quarnel -n 'test (__quarnel_position) = word' -a 'i32' -d 'A 32-bit integer follows'
complete -c quarnel -n 'test (__quarnel_position) = word' -a 's16' -d 'A string follows'
complete -c quarnel -n 'test (__quarnel_position) = word' -a 'null' -d 'A null object reference'
complete -c quarnel -n 'test (__quarnel_position) = word' -a 'intent' -d 'An intent record from key=value words'
complete -c quarnel -n 'test (__quarnel_position) = key; and not string match -q -- "*=*" (commandline -ct)' -a 'action= data= type= launchFlags= component= categories='
