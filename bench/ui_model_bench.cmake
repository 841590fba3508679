# Its peer is a Qt signal of a class of its own.
set_target_properties(ui_model_bench PROPERTIES AUTOMOC ON)
