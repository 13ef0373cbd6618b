"""Predict, then run: an exercise per learner on what a small C program
prints, with an answer key that real runs of it have confirmed.

    families  the six kinds of program, each made from a seed: the C text
              and the same program for the model
    model     every interleaving of a family's program: each possible
              standard output (through a pipe, on a terminal), exit status
              and what is left behind
    verify    compiles a variant and runs it in the box, held, shaken and
              free, until every outcome the model gives has come, and none
              other has
    questions the questions of a variant, their options, and checking
              answers
    render    a variant as text, Markdown and a printable HTML page
    classes   a class from a roster: handouts, the key, a PrairieLearn
              question, grades
    cli       tools/predict's commands
"""
